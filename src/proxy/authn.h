// The pieces of caller authentication that need no request: where the credential is in the
// header, whether it is shaped like a JWT, the result words and the challenge of a refusal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halyx::proxy {

// Result words of authentication, also the audit record's auth_result.
inline constexpr std::string_view kAuthOK = "ok";
inline constexpr std::string_view kAuthMissing = "missing";
inline constexpr std::string_view kAuthInvalid = "invalid";
inline constexpr std::string_view kAuthExpired = "expired";
inline constexpr std::string_view kAuthBadAudience = "bad_audience";
inline constexpr std::string_view kAuthBadIssuer = "bad_issuer";
inline constexpr std::string_view kAuthInsufficientScope = "insufficient_scope";
// No key check could start for this caller now (its budget or the gateway's is spent): answered
// with 503 and Retry-After, never remembered as a verdict on the key.
inline constexpr std::string_view kAuthBusy = "busy";

// The credential in a header value: the whole trimmed value when the scheme is empty, otherwise
// what follows the scheme word (matched without regard to case) and one space, trimmed. Nothing
// when the value, the credential or the scheme word does not fit.
std::optional<std::string_view> extractAuthHeader(std::string_view value, std::string_view scheme);

// At least 100 bytes, three non-empty base64url pieces, the first a JSON object with a non-empty
// string "alg".
bool looksLikeJWT(std::string_view credential);

// The key store's error as a result word: expired, busy or invalid.
std::string_view authResultFromErr(const base::Error& err);
// The token verifier's error as a result word: expired, bad_audience, bad_issuer,
// insufficient_scope or invalid, tested in that order.
std::string_view oauthErrToResult(const base::Error& err);

// "Bearer realm="halyx"", the metadata URL when known, and the error attribute of the word;
// for insufficient_scope also the scopes a token needs, so the client can ask for them.
std::string buildWWWAuthenticate(std::string_view metadataURL, std::string_view result,
                                 std::span<const std::string> requiredScopes = {});

}  // namespace halyx::proxy
