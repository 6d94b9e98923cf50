/*
 * Turns the rate-limit configuration into a ready store: in memory unless Redis is configured,
 * otherwise a single-server or cluster Redis store, with setup errors returned to the caller.
 */
#include "base/files.h"
#include "config/config.h"
#include "net/redis.h"
#include "ratelimit/memory_store.h"
#include "ratelimit/redis_store.h"
#include "ratelimit/store.h"

namespace halyx::ratelimit {

base::Result<StoreSetup> buildRateLimitStore(const config::RateLimitStoreConfig& cfg) {
  if (!cfg.IsRedis()) return StoreSetup{NewMemoryStore(MemoryStore::kDefaultMaxEntries), {}};

  std::optional<net::RedisTLS> tls;
  if (cfg.TLS.Enabled) {
    tls.emplace();  // no roots listed: the system's
    if (!cfg.TLS.CAFile.empty()) {
      auto pem = base::ReadFile(cfg.TLS.CAFile);
      if (!pem) return base::Fail(base::Wrap(pem.error(), "rate_limit_store.tls.ca_file: %w"));
      tls->root_certs_der = net::ParsePEMCertificates(*pem);
      // An empty list would mean the system's roots, so a file without certificates must stop here
      // rather than quietly change which servers are accepted.
      if (tls->root_certs_der.empty()) {
        return base::Fail("rate_limit_store.tls.ca_file: no certificates parsed");
      }
    }
  }
  auto store = cfg.Cluster ? NewRedisClusterStore(cfg.URL, cfg.ClusterNodes, cfg.KeyPrefix,
                                                  cfg.OperationTimeout, cfg.EffectiveFailOpen(),
                                                  std::move(tls))
                          : NewRedisStore(cfg.URL, cfg.KeyPrefix, cfg.OperationTimeout,
                                          cfg.EffectiveFailOpen(), std::move(tls));
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<RedisStore> redis = *store;
  // The closure shares ownership, so the store lives at least as long as its closer; the memory
  // store gets an empty one.
  return StoreSetup{redis, [redis] { return redis->Close(); }};
}

}  // namespace halyx::ratelimit
