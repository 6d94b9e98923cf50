/*
 * Copies a URL while replacing the password and the values of credential-like query parameters.
 * MaskURL finds the authority, masks what lies between the first ":" of the user part and the last
 * "@", then passes the query to appendMaskedQuery pair by pair. Nothing is decoded or normalised,
 * so names are compared as written apart from ASCII letter case.
 */
#include "base/url_mask.h"

#include <array>

namespace halyx::base {

namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority starts: after "scheme://" or "//", else at the start.
size_t authorityStart(std::string_view url) {
  if (url.starts_with("//")) return 2;
  const size_t sep = url.find("://");
  // Text before "://" that isn't a valid scheme puts the authority at index 0, so the whole front
  // part is searched for a user part.
  if (sep == std::string_view::npos || sep == 0) return 0;
  for (size_t i = 0; i < sep; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return 0;
  }
  return sep + 3;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is folded, so lower_b must already be in lower case.
bool equalsLower(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 9> kCredentialNames = {
    "token", "key", "secret", "password", "signature", "sig", "apikey", "api_key", "access_token"};

// "x-amz-signature", "client_secret" and "auth.token" are credentials as much as the bare words.
bool isCredentialName(std::string_view name) {
  for (std::string_view word : kCredentialNames) {
    if (equalsLower(name, word)) return true;
    // The name must be longer than the word, which keeps the separator's index from wrapping.
    // "client_key" matches through its "_", while "monkey" doesn't, as "n" is no separator.
    if (name.size() > word.size()) {
      const char sep = name[name.size() - word.size() - 1];
      if ((sep == '-' || sep == '_' || sep == '.') &&
          equalsLower(name.substr(name.size() - word.size()), word)) {
        return true;
      }
    }
  }
  return false;
}

void appendMaskedQuery(std::string& out, std::string_view query) {
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // A pair with no "=" or an empty value has nothing to hide and is copied as given.
    if (eq != std::string_view::npos && eq + 1 < pair.size() &&
        isCredentialName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string MaskURL(std::string_view url) {
  std::string out;
  out.reserve(url.size() + kRedacted.size());
  const size_t start = authorityStart(url);
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  // The host follows the last "@"; a password may hold unescaped ones.
  const size_t at = authority.rfind('@');
  const size_t colon =
      at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (colon != std::string_view::npos) {
    out.append(url.substr(0, start + colon + 1));
    out.append(kRedacted);
    out.append(url.substr(start + at, end - start - at));
  } else {
    out.append(url.substr(0, end));
  }
  std::string_view rest = url.substr(end);
  const size_t q = rest.find('?');
  const size_t hash = rest.find('#');
  // A "?" after "#" belongs to the fragment and starts no query, so the rest is copied unchanged.
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  rest.remove_prefix(q + 1);
  const size_t frag = rest.find('#');
  appendMaskedQuery(out, rest.substr(0, frag));
  if (frag != std::string_view::npos) out.append(rest.substr(frag));
  return out;
}

}  // namespace halyx::base
