/*
 * Holds the request-independent steps of authenticating a caller. extractAuthHeader cuts the
 * credential out of a header value, and looksLikeJWT tells by shape alone whether it resembles a
 * token. The error mappers turn a failed check into a result word, and buildWWWAuthenticate turns
 * that word into the challenge text. No state is kept between calls.
 */
#include "proxy/authn.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "auth/key_store.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "oauth/verifier.h"

namespace halyx::proxy {

namespace {

bool isBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// The result is a view into value, so the header's bytes must outlive it.
std::optional<std::string_view> extractAuthHeader(std::string_view value, std::string_view scheme) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  std::string_view cred = value;
  if (!scheme.empty()) {
    // The value is already trimmed, so "Bearer " alone has no space left and is refused. Only a
    // space ends the scheme word; a tab does not.
    const size_t sp = value.find(' ');
    if (sp == std::string_view::npos || !base::json::EqualFoldASCII(value.substr(0, sp), scheme)) {
      return std::nullopt;
    }
    cred = base::TrimSpace(value.substr(sp + 1));
  }
  if (cred.empty()) return std::nullopt;
  return cred;
}

// Checks form only: no signature is verified, and just the first piece is decoded. A true result
// says nothing about whether the token is valid.
bool looksLikeJWT(std::string_view s) {
  if (s.size() < 100) return false;
  std::string_view pieces[3];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // Tested before storing, so a fourth piece is refused instead of being written past the array.
    // Too few pieces are caught after the loop.
    if (n == 3) return false;
    pieces[n++] = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return false;
  for (std::string_view p : pieces) {
    // An unsigned token such as "header.payload." ends in an empty piece and is refused here.
    if (p.empty()) return false;
    for (char c : p) {
      if (!isBase64URLChar(c)) return false;
    }
  }
  auto header = base::DecodeBase64URL(pieces[0]);
  if (!header) return false;
  boost::system::error_code ec;
  // The overload with an error code reports malformed JSON through ec instead of throwing, as the
  // header comes from the caller.
  boost::json::value v = boost::json::parse(*header, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* alg = v.as_object().if_contains("alg");
  return alg != nullptr && alg->is_string() && !alg->as_string().empty();
}

std::string_view authResultFromErr(const base::Error& err) {
  if (base::Is(err, auth::ErrKeyExpired)) return kAuthExpired;
  if (base::Is(err, auth::ErrKeyCheckBusy)) return kAuthBusy;
  // Errors without a word of their own, including ones added later, are treated as a refusal of
  // the key.
  return kAuthInvalid;
}

std::string_view oauthErrToResult(const base::Error& err) {
  if (base::Is(err, oauth::ErrTokenExpired)) return kAuthExpired;
  if (base::Is(err, oauth::ErrBadAudience)) return kAuthBadAudience;
  if (base::Is(err, oauth::ErrBadIssuer)) return kAuthBadIssuer;
  if (base::Is(err, oauth::ErrInsufficientScope)) return kAuthInsufficientScope;
  return kAuthInvalid;
}

std::string buildWWWAuthenticate(std::string_view metadataURL, std::string_view result,
                                 std::span<const std::string> requiredScopes) {
  std::string out = "Bearer realm=\"halyx\"";
  if (!metadataURL.empty()) {
    out += ", resource_metadata=\"";
    out += metadataURL;
    out += '"';
  }
  // Words outside these two branches, such as "missing" and "busy", get no error attribute,
  // because no presented token was found to be at fault.
  if (result == kAuthExpired || result == kAuthInvalid || result == kAuthBadIssuer ||
      result == kAuthBadAudience) {
    out += ", error=\"invalid_token\"";
  } else if (result == kAuthInsufficientScope) {
    out += ", error=\"insufficient_scope\"";
    if (!requiredScopes.empty()) {
      // Scopes are joined by single spaces inside one quoted string: "read" and "write" give
      // scope="read write".
      out += ", scope=\"";
      for (size_t i = 0; i < requiredScopes.size(); ++i) {
        if (i > 0) out += ' ';
        // Scope tokens have no quotes or backslashes; a configured one that does stays quoted.
        for (char c : requiredScopes[i]) {
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
      }
      out += '"';
    }
  }
  return out;
}

}  // namespace halyx::proxy
