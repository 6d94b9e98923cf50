// The client metadata fetcher: when a token's client ID is an https URL, the small JSON document
// there names the client. The URL comes from outside, so fetches go through the egress guard
// (every connection, every redirect hop), only over https, never through an environment proxy,
// with a size cap and one time limit. Documents, and for a short while failures, are remembered
// in an LRU cache; simultaneous requests for one URL share one fetch.
//
// A fetcher is immutable from the outside (a reload builds a new one); Fetch is safe from any
// number of coroutines on any I/O thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http_client.h"

namespace halyx::oauth {

struct CIMDConfig {
  base::Duration Timeout{0};   // 0: 5 s
  int64_t MaxBodyBytes = 0;    // 0: 65536
  base::Duration CacheTTL{0};  // 0: 3600 s
  int MaxEntries = 0;          // 0: 1024
};

struct ClientMetadata {
  std::string ClientID;
  std::string ClientName;
  std::string ClientURI;
  std::string LogoURI;
  std::string TOSURI;
  std::string PolicyURI;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> Scopes;
};

// How long a failed fetch is remembered, so a broken document does not cost every request the
// fetch time.
inline constexpr base::Duration kCIMDFailureTTL = std::chrono::seconds(30);
inline constexpr long kCIMDMaxRedirects = 5;

struct CIMDOptions {
  // The client; absent: CIMDClientOptions of the configuration (the egress guard on).
  std::shared_ptr<net::HttpClient> client{};
  std::function<base::Time()> now{};
};

// The client settings the fetcher uses by default: the guard as dial hook, https only, no
// environment proxy, the configured time limit for connecting, the handshake and the whole fetch.
net::HttpClientOptions CIMDClientOptions(const CIMDConfig& cfg);

class CIMDFetcher {
 public:
  ~CIMDFetcher();
  CIMDFetcher(const CIMDFetcher&) = delete;
  CIMDFetcher& operator=(const CIMDFetcher&) = delete;

  // The document at `url`. Errors (messages): "cimd: build request: %w", "cimd: fetch %s: %w",
  // "cimd: server returned %s", "cimd: unexpected content-type %q (want application/json)",
  // "cimd: read body: %w", "cimd: response body exceeds %d byte limit", "cimd: parse JSON: %w",
  // "cimd: document missing required client_id field",
  // "cimd: client_id %q does not match the document URL".
  boost::asio::awaitable<base::Result<ClientMetadata>> Fetch(std::string url) const;

  // Fetches that reached the network so far (tests).
  size_t NetworkFetches() const;

  struct State;

 private:
  friend std::shared_ptr<const CIMDFetcher> NewCIMDFetcher(CIMDConfig, CIMDOptions);
  CIMDFetcher();
  std::shared_ptr<State> state_;
};

std::shared_ptr<const CIMDFetcher> NewCIMDFetcher(CIMDConfig cfg, CIMDOptions opts = {});

// The document's JSON as ClientMetadata: member names matched without regard to case, unknown
// members ignored; strings and string lists of the wrong type fail.
base::Result<ClientMetadata> ParseClientMetadata(std::string_view json);

}  // namespace halyx::oauth
