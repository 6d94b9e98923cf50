// The OAuth bearer-token verifier: JWS compact tokens signed by the authorization server, checked
// against its key set, turned into an Identity. The key set is fetched when the verifier is built
// (or, when asked, in the background) and refreshed no more often than the configured interval;
// a failed refresh keeps the last good set. Without any set, fetches are retried with back-off and
// tokens are refused. The refresh task ends with the verifier.
//
// A verifier is immutable once built (a reload that changes its settings builds a new one); Verify
// is safe from any number of coroutines on any I/O thread at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "oauth/jwk.h"

namespace halyx::net {
class HttpClient;
}

namespace halyx::oauth {

inline const base::Sentinel ErrNoToken{"oauth: no token"};
inline const base::Sentinel ErrInvalidToken{"oauth: invalid token"};
inline const base::Sentinel ErrTokenExpired{"oauth: token expired"};
inline const base::Sentinel ErrBadAudience{"oauth: bad audience"};
inline const base::Sentinel ErrBadIssuer{"oauth: bad issuer"};
inline const base::Sentinel ErrInsufficientScope{"oauth: insufficient_scope"};

struct Config {
  std::string Issuer;
  std::string Audience;
  std::string JWKSURL;
  std::vector<std::string> RequiredScopes;
  base::Duration JWKSCacheTTL{0};  // 0: 300 s
  base::Duration Leeway{0};        // 0: 30 s
  std::string PrincipalClaim;      // empty: "sub"
  std::string GroupsClaim;         // empty: "groups"
  // A token without "exp" would otherwise be good for ever once issued.
  bool AllowTokensWithoutExpiry = false;
};

// An accepted caller.
struct Identity {
  std::string Subject;
  std::string ClientID;
  std::string Principal;
  std::vector<std::string> Scopes;
  std::vector<std::string> Groups;
  std::string Raw;  // the token's claims as received (JSON)

  bool HasScope(std::string_view scope) const;
};

// Largest key-set reply read, and the time a fetch may take.
inline constexpr size_t kMaxKeySetBytes = 1 << 20;
inline constexpr base::Duration kKeySetFetchTimeout = std::chrono::seconds(10);
// Largest token looked at.
inline constexpr size_t kMaxTokenBytes = 64 * 1024;

struct VerifierOptions {
  // Runs the background refresh; required.
  boost::asio::any_io_executor executor{};
  // Fetches the key set; absent: a client of its own with the fetch time-out.
  std::shared_ptr<net::HttpClient> client{};
  // The clock of the time claims; the wall clock when empty.
  std::function<base::Time()> now{};
  // Build at once and fetch the first key set in the background, so an outage of the key set
  // holds up nothing else. Tokens that arrive before that fetch ends wait for it; after a failed
  // one they are refused until a retry succeeds.
  bool fetch_in_background = false;
  // The first retry after a failed fetch while no set is held; it doubles up to the refresh
  // interval or kMaxKeySetRetry, whichever is shorter.
  base::Duration retry_backoff{std::chrono::seconds(1)};
};

inline constexpr base::Duration kMaxKeySetRetry = std::chrono::seconds(60);

class Verifier {
 public:
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The caller, or one of the errors above (all but ErrNoToken wrapped with the cause). Must be
  // awaited on an I/O thread (an unknown "kid" may fetch the key set, at most once per interval).
  boost::asio::awaitable<base::Result<Identity>> Verify(std::string token) const;

  // Key-set fetches so far, including failed ones (tests).
  size_t Fetches() const;
  // Whether a key set is held (readiness reports the verifiers that have none).
  bool HasKeys() const;
  // The key-set URL with any password masked, fit for logs and probes.
  const std::string& KeySetName() const;
  // The effective configuration.
  const Config& config() const;

  struct State;

 private:
  friend boost::asio::awaitable<base::Result<std::shared_ptr<const Verifier>>> NewVerifier(
      Config, VerifierOptions);
  Verifier();
  std::shared_ptr<State> state_;
};

// The steps of Verify, each without I/O (fuzzing and tests drive them directly).

// A compact JWS split at its dots, its header read; the views point into the token.
struct CompactToken {
  Alg alg = Alg::kRS256;
  std::optional<std::string> kid;
  std::string_view signing_input;  // header.payload
  std::string_view payload;        // base64url, not yet decoded
  std::string signature;           // decoded
};
base::Result<CompactToken> ParseCompact(std::string_view token);
// Whether the set holds the token's "kid" (always, for a token without one).
bool KnowsKey(const KeySet& keys, const CompactToken& token);
// By the key of the token's "kid", or by any key of the set that makes its algorithm.
base::Status CheckSignature(const CompactToken& token, const KeySet& keys);
// The claims against a configuration with its defaults filled, at `now`.
base::Result<Identity> CheckClaims(std::string_view payload, const Config& cfg, base::Time now);

// Checks the configuration, fills its defaults, fetches the key set once (failure: "oauth: prime
// jwks: %w"; with fetch_in_background that fetch runs in the refresh task instead) and starts the
// background refresh on the options' executor.
boost::asio::awaitable<base::Result<std::shared_ptr<const Verifier>>> NewVerifier(
    Config cfg, VerifierOptions opts);

}  // namespace halyx::oauth
