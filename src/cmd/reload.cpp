// Hot reload: the SIGHUP task of `halyx serve`, what a reload may change, and the `reload`
// command that sends the signal.
#include "cmd/reload.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "audit/logger.h"
#include "base/async.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/quote.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "auth/key_store.h"
#include "cmd/serve.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "net/http_server.h"
#include "net/http_tls.h"
#include "oauth/cimd.h"
#include "oauth/verifier.h"
#include "policy/engine.h"
#include "proxy/handler.h"
#include "proxy/input_limiter.h"
#include "toolindex/index.h"
#include "toolindex/refresher.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::cmd {

namespace asio = boost::asio;
namespace log = base::log;

// Compares two configs field by field and returns the names of the differing settings that a
// running process cannot take over. The order of the checks is the order of the report.
// appliedConfigAfterReload matches the same strings to put the old values back, so a check added
// here needs a line there with the identical spelling; otherwise the applied config would claim a
// value the process does not use.
std::vector<std::string> restartOnlyChanges(const config::Config& a, const config::Config& b) {
  std::vector<std::string> out;
  auto check = [&](bool same, const char* name) {
    if (!same) out.emplace_back(name);
  };
  check(a.Listen == b.Listen, "listen");
  // The list is compared as a whole, so a change to one upstream marks all of them, and
  // appliedConfigAfterReload then restores the whole list.
  check(a.Upstreams == b.Upstreams, "upstreams");
  check(a.Routes == b.Routes, "routes");
  check(a.DefaultUpstream == b.DefaultUpstream, "default_upstream");
  check(a.ToolSearch == b.ToolSearch, "tool_search");
  check(a.Telemetry == b.Telemetry, "telemetry");
  check(a.Audit.Path == b.Audit.Path, "audit.path");
  check(a.Audit.MaxSizeMB == b.Audit.MaxSizeMB, "audit.max_size_mb");
  check(a.Audit.CompressRotated == b.Audit.CompressRotated, "audit.compress_rotated");
  // The writer and its retention are built once, at start-up.
  check(a.Audit.MaxBackups == b.Audit.MaxBackups, "audit.max_backups");
  check(a.Audit.MaxAge == b.Audit.MaxAge, "audit.max_age");
  check(a.MaxSSEFrameBytes == b.MaxSSEFrameBytes, "max_sse_frame_bytes");
  check(a.Auth.Header == b.Auth.Header, "auth.header");
  check(a.Auth.Scheme == b.Auth.Scheme, "auth.scheme");
  // The key checks' threads are started with the process.
  check(a.Auth.KeyChecks.MaxParallel == b.Auth.KeyChecks.MaxParallel,
        "auth.key_checks.max_parallel");
  check(a.Auth.OAuth.PublicURL == b.Auth.OAuth.PublicURL, "auth.oauth.public_url");
  check(a.Auth.OAuth.MetadataPath == b.Auth.OAuth.MetadataPath, "auth.oauth.metadata_path");
  // The origin checks are built into the handler at start-up, like the upstream map.
  check(a.AllowedOrigins == b.AllowedOrigins, "allowed_origins");
  // The body budget is the handler's own, sized once.
  // The I/O threads are started once.
  check(a.Server.IOThreads == b.Server.IOThreads, "server.io_threads");
  check(a.Server.MaxBufferedBodyBytes == b.Server.MaxBufferedBodyBytes,
        "server.max_buffered_body_bytes");
  check(a.Server.MaxBufferedBodyBytesPerClient == b.Server.MaxBufferedBodyBytesPerClient,
        "server.max_buffered_body_bytes_per_client");
  // The metrics routes and their listener are set up at start-up; tool_labels applies at once.
  check(a.Metrics.Enabled == b.Metrics.Enabled, "metrics.enabled");
  check(a.Metrics.Listen == b.Metrics.Listen, "metrics.listen");
  // The listener reads them for every connection it accepts, and it is built once.
  check(a.Server.TrustedProxies == b.Server.TrustedProxies, "server.trusted_proxies");
  check(a.Server.ProxyProtocol == b.Server.ProxyProtocol, "server.proxy_protocol");
  return out;
}

// Computes what the process really runs with after a reload: the new file, with the start-up value
// put back for each setting that restartOnlyChanges reports. The names are returned too, for the
// log and the status file. If `listen` and the log settings both change, the result has the old
// `listen` and the new log settings.
std::pair<config::Config, std::vector<std::string>> appliedConfigAfterReload(
    const config::Config& applied, const config::Config& next) {
  config::Config out = next;
  // Compared with the applied config, not with the last file. If `listen` goes from A to B, a
  // second reload of the same file still reports it, because applied still says A; putting A back
  // in the file clears it.
  std::vector<std::string> changed = restartOnlyChanges(applied, next);
  for (const auto& name : changed) {
    if (name == "listen") out.Listen = applied.Listen;
    if (name == "upstreams") out.Upstreams = applied.Upstreams;
    if (name == "routes") out.Routes = applied.Routes;
    if (name == "default_upstream") out.DefaultUpstream = applied.DefaultUpstream;
    if (name == "tool_search") out.ToolSearch = applied.ToolSearch;
    if (name == "telemetry") out.Telemetry = applied.Telemetry;
    if (name == "audit.path") out.Audit.Path = applied.Audit.Path;
    if (name == "audit.max_size_mb") out.Audit.MaxSizeMB = applied.Audit.MaxSizeMB;
    if (name == "audit.compress_rotated") out.Audit.CompressRotated = applied.Audit.CompressRotated;
    if (name == "audit.max_backups") out.Audit.MaxBackups = applied.Audit.MaxBackups;
    if (name == "audit.max_age") out.Audit.MaxAge = applied.Audit.MaxAge;
    if (name == "max_sse_frame_bytes") out.MaxSSEFrameBytes = applied.MaxSSEFrameBytes;
    if (name == "auth.header") out.Auth.Header = applied.Auth.Header;
    if (name == "auth.scheme") {
      out.Auth.Scheme = applied.Auth.Scheme;
      // The value and its "set" flag travel together, or the applied config would pair the old
      // scheme with the new file's flag. The two buffered-body limits below follow the same rule.
      out.Auth.SchemeSet = applied.Auth.SchemeSet;
    }
    if (name == "auth.key_checks.max_parallel") {
      out.Auth.KeyChecks.MaxParallel = applied.Auth.KeyChecks.MaxParallel;
    }
    if (name == "auth.oauth.public_url") out.Auth.OAuth.PublicURL = applied.Auth.OAuth.PublicURL;
    if (name == "auth.oauth.metadata_path") {
      out.Auth.OAuth.MetadataPath = applied.Auth.OAuth.MetadataPath;
    }
    if (name == "allowed_origins") out.AllowedOrigins = applied.AllowedOrigins;
    if (name == "server.io_threads") out.Server.IOThreads = applied.Server.IOThreads;
    if (name == "server.max_buffered_body_bytes") {
      out.Server.MaxBufferedBodyBytes = applied.Server.MaxBufferedBodyBytes;
      out.Server.MaxBufferedBodyBytesSet = applied.Server.MaxBufferedBodyBytesSet;
    }
    if (name == "server.max_buffered_body_bytes_per_client") {
      out.Server.MaxBufferedBodyBytesPerClient = applied.Server.MaxBufferedBodyBytesPerClient;
      out.Server.MaxBufferedBodyBytesPerClientSet = applied.Server.MaxBufferedBodyBytesPerClientSet;
    }
    if (name == "metrics.enabled") out.Metrics.Enabled = applied.Metrics.Enabled;
    if (name == "metrics.listen") out.Metrics.Listen = applied.Metrics.Listen;
    if (name == "server.trusted_proxies") out.Server.TrustedProxies = applied.Server.TrustedProxies;
    if (name == "server.proxy_protocol") out.Server.ProxyProtocol = applied.Server.ProxyProtocol;
  }
  return {std::move(out), std::move(changed)};
}

namespace {

// How long the key store remembers an answer.
constexpr base::Duration kKeyCacheTTL = std::chrono::seconds(60);

}  // namespace

// Maps the config's key-check section to the key store's limits. rebuild calls it twice, once for
// the new config and once for the applied one, to combine new limits with the old parallelism.
auth::KeyCheckLimits keyCheckLimits(const config::Config& cfg) {
  const config::KeyChecksConfig& k = cfg.Auth.KeyChecks;
  auth::KeyCheckLimits l;
  l.maxParallel = static_cast<size_t>(k.MaxParallel);
  l.maxMemoryMiB = static_cast<size_t>(k.MaxMemoryMB);
  l.perClientPerSecond = k.PerClientPerSecond;
  l.perClientBurst = static_cast<size_t>(k.PerClientBurst);
  return l.Effective();
}

// Builds the key store from the configured keys. With auth disabled the result is a success that
// holds a null pointer, so callers must test the Result for failure and the pointer for "no store"
// separately.
base::Result<std::shared_ptr<const auth::KeyStore>> newAuthStore(
    const config::Config& cfg, asio::thread_pool* keyChecks, const auth::KeyCheckLimits& limits) {
  if (!cfg.Auth.Enabled) return std::shared_ptr<const auth::KeyStore>();
  std::vector<auth::KeyConfig> keys;
  keys.reserve(cfg.Auth.Keys.size());
  for (const auto& k : cfg.Auth.Keys) keys.push_back({k.ID, k.Hash, k.Scopes, k.ExpiresAt});
  return auth::NewStore(keys, kKeyCacheTTL, {.pool = keyChecks, .limits = limits});
}

// Builds the token verifier, or yields a successful null when auth or its OAuth part is off.
// `waitForKeys` decides whether the key set is fetched before this returns or in the background.
asio::awaitable<base::Result<std::shared_ptr<const oauth::Verifier>>> newOAuthVerifier(
    const config::Config& cfg, asio::any_io_executor executor, bool waitForKeys) {
  if (!cfg.Auth.Enabled || !cfg.Auth.OAuth.Enabled) {
    co_return std::shared_ptr<const oauth::Verifier>();
  }
  const config::OAuthConfig& o = cfg.Auth.OAuth;
  // Filled by position, so the order here must follow the member order of oauth::Config.
  // Neighbouring strings swapped by mistake would still compile.
  oauth::Config vc{o.Issuer,  o.Audience, o.JWKSURL, o.RequiredScopes, o.JWKSCacheTTL,
                   o.Leeway,  cfg.Identity.PrincipalClaim, cfg.Identity.GroupsClaim,
                   o.AllowTokensWithoutExpiry};
  oauth::VerifierOptions opts;
  opts.executor = std::move(executor);
  opts.fetch_in_background = !waitForKeys;
  // Started outside the co_await: g++ 12 mishandles non-trivial temporaries inside it.
  auto made = oauth::NewVerifier(std::move(vc), std::move(opts));
  co_return co_await std::move(made);
}

// Decides whether a reload may keep the running verifier. Off in both configs counts as the same;
// switched on or off counts as different, so that reloadOnce swaps in a new verifier or a null
// one. The identity claims are compared because they are passed into the verifier when it is
// built.
bool sameOAuthVerifier(const config::Config& a, const config::Config& b) {
  const bool on = a.Auth.Enabled && a.Auth.OAuth.Enabled;
  if (on != (b.Auth.Enabled && b.Auth.OAuth.Enabled)) return false;
  // With OAuth off on both sides no verifier exists, so edits to its unused settings must not
  // force a swap.
  if (!on) return true;
  const config::OAuthConfig& x = a.Auth.OAuth;
  const config::OAuthConfig& y = b.Auth.OAuth;
  return std::tie(x.Issuer, x.Audience, x.JWKSURL, x.RequiredScopes, x.JWKSCacheTTL, x.Leeway,
                  a.Identity.PrincipalClaim, a.Identity.GroupsClaim) ==
         std::tie(y.Issuer, y.Audience, y.JWKSURL, y.RequiredScopes, y.JWKSCacheTTL, y.Leeway,
                  b.Identity.PrincipalClaim, b.Identity.GroupsClaim);
}

// Same idea as sameOAuthVerifier: when the fetcher is off in both configs its tuning values are
// ignored, so changing just the timeout of a disabled fetcher swaps nothing.
bool sameCIMDFetcher(const config::Config& a, const config::Config& b) {
  const config::CIMDConfig& x = a.Auth.OAuth.CIMD;
  const config::CIMDConfig& y = b.Auth.OAuth.CIMD;
  if (x.Enabled != y.Enabled) return false;
  return !x.Enabled || std::tie(x.Timeout, x.MaxBodyBytes, x.CacheTTL) ==
                          std::tie(y.Timeout, y.MaxBodyBytes, y.CacheTTL);
}

// Returns null when the fetcher is disabled; reloadOnce swaps that null in to drop the running
// one.
std::shared_ptr<const oauth::CIMDFetcher> newCIMDFetcher(const config::Config& cfg) {
  if (!cfg.Auth.OAuth.CIMD.Enabled) return nullptr;
  const config::CIMDConfig& c = cfg.Auth.OAuth.CIMD;
  return oauth::NewCIMDFetcher({c.Timeout, c.MaxBodyBytes, c.CacheTTL, 0});
}

// Creates a tool index and starts the refresher that works on it. `seed`, which may be null,
// supplies the first contents, so the new index need not start empty while the first refresh is
// under way.
toolSearchParts newToolIndexAndRefresher(const config::Config& cfg,
                                         asio::any_io_executor executor,
                                         std::shared_ptr<net::HttpClient> client,
                                         const toolindex::Index* seed) {
  toolSearchParts out;
  // A harmless default, so callers can call or store `stop` without asking whether a refresher was
  // started. In the early return below the index stays null and `stop` does nothing.
  out.stop = [] {};
  if (!cfg.ToolSearch.Enabled || cfg.ToolSearch.Mode != "synthesize") return out;
  auto index = std::make_shared<toolindex::Index>();
  // Must come before Start, or the seed could overwrite what the refresher has already put there.
  if (seed != nullptr) index->Replace(seed->Search("", 0));
  std::vector<toolindex::UpstreamSpec> specs;
  for (const auto& u : cfg.Upstreams) specs.push_back({u.Name, u.URL});
  toolindex::RefresherOptions ro;
  ro.client = std::move(client);
  auto refresher = std::make_shared<toolindex::Refresher>(index, std::move(specs),
                                                          cfg.ToolSearch.RefreshInterval, ro);
  // The refresher and the caller share one index object, so what a refresh stores is seen through
  // the pointer returned here.
  out.stop = refresher->Start(std::move(executor));
  out.index = std::move(index);
  return out;
}

// Installs the stop function of a new refresher and calls the one it replaces. If Stop has already
// run, the new function is called at once instead of being stored, so a reload that finishes
// during shutdown leaves no refresher running.
void refresherHandle::Replace(std::function<void()> stop) {
  std::function<void()> previous;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      previous = std::exchange(stop_, std::move(stop));
    } else {
      previous = std::move(stop);
    }
  }
  // Called after the lock is released, so a slow stop function does not block other users of the
  // handle and one that calls back into it cannot deadlock.
  if (previous) previous();
}

// Stops the current refresher and latches the handle, so that a later Replace stops what it is
// given. A second call finds an empty function and does nothing.
void refresherHandle::Stop() {
  std::function<void()> previous;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    previous = std::exchange(stop_, nullptr);
  }
  if (previous) previous();
}

namespace {

// Everything a reload builds before anything is swapped; building may fail, swapping may not.
struct rebuilt {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const policy::Engine> engine;
  // Null is a real value here: reloadOnce swaps it in, which takes the previous store out when
  // auth was turned off. The input limiter below works the same way.
  std::shared_ptr<const auth::KeyStore> authStore;
  std::shared_ptr<const proxy::InputLimiter> inputLimiter;
  // Null means keep the running context, unlike the two fields above. It is set only when there is
  // a server and TLS is enabled.
  std::shared_ptr<asio::ssl::context> tls;
  // The verifier and the fetcher are not filled by rebuild; reloadOnce makes them afterwards, when
  // the settings differ from the running ones.
  std::shared_ptr<const oauth::Verifier> verifier;
  std::shared_ptr<const oauth::CIMDFetcher> cimd;
  // Null when the process has no audit writer; the writer's sink is then left alone.
  std::shared_ptr<sinks::Manager> sinks;
};

// A failed build: the log message and its error.
struct buildFailure {
  std::string msg;
  base::Error err;
};

// Runs on the blocking pool: reading files and compiling a large policy must not hold an I/O
// thread.
std::variant<rebuilt, buildFailure> rebuild(const reloadContext& rc,
                                            const config::Config& current) {
  auto loaded = config::Load(rc.configPath);
  if (!loaded) return buildFailure{"reload failed", loaded.error()};
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  // A reload can replace the certificate, but not turn TLS on or off, so the whole reload is
  // refused instead of being reported as a pending field.
  if (cfg->TLS.Enabled() != current.TLS.Enabled()) {
    return buildFailure{"reload failed", base::Error("tls enabled/disabled changes require restart")};
  }
  rebuilt out;
  out.cfg = cfg;
  auto engine = policy::NewEngineWithPolicy(cfg->Policy.DefaultAction, cfg->Policy.Rules);
  if (!engine) return buildFailure{"policy compile on reload", engine.error()};
  (*engine)->UseRateLimitStore(rc.store);
  (*engine)->UseBlockingPool(rc.blocking);
  out.engine = std::move(*engine);
  // The derivation pool keeps its start-up size until a restart.
  auth::KeyCheckLimits limits = keyCheckLimits(*cfg);
  // The new memory and per-client limits apply at once, but parallelism comes from the applied
  // config: if the process started with 4 and the file now says 8, the new store is still built
  // for 4.
  limits.maxParallel = keyCheckLimits(*rc.applied).maxParallel;
  auto store = newAuthStore(*cfg, rc.keyChecks, limits);
  if (!store) return buildFailure{"auth setup on reload", store.error()};
  out.authStore = std::move(*store);
  if (cfg->InputRateLimit.Enabled) {
    out.inputLimiter = proxy::NewInputLimiter(cfg->InputRateLimit.RequestsPerSecond,
                                              cfg->InputRateLimit.Burst, rc.store);
  }
  // Without a server object there is nowhere to install a context, so the certificate files are
  // not read.
  if (rc.server != nullptr && cfg->TLS.Enabled()) {
    auto ctx = net::LoadListenerTLSContext(cfg->TLS.CertFile, cfg->TLS.KeyFile, cfg->TLS.ClientCA);
    if (!ctx) return buildFailure{"tls reload failed", ctx.error()};
    // Swapping in a certificate that clients must refuse would break every new connection.
    if (auto st = net::CheckCertificateCurrent(**ctx); !st) {
      return buildFailure{"tls reload failed", st.error()};
    }
    out.tls = std::move(*ctx);
  }
  // Building sinks may block (credential discovery), which is why it happens here.
  if (rc.auditWriter != nullptr) {
    auto manager = sinks::NewManager(cfg->Audit.Sinks, rc.sinkOptions);
    if (!manager) return buildFailure{"audit sinks setup on reload", manager.error()};
    out.sinks = std::move(*manager);
  }
  return out;
}

// Joins the names for the log line: {"listen", "routes"} becomes "[listen routes]", and an empty
// list becomes "[]".
std::string joinFields(const std::vector<std::string>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i];
  }
  return out + "]";
}

// Replaces the status file with the outcome of the reload that began at `started`; an empty
// error is success. Written beside and renamed over, so a reader never sees half of it.
asio::awaitable<void> recordReload(const reloadContext& rc, base::Time started,
                                   std::string_view error,
                                   const std::vector<std::string>& restart_pending) {
  // An empty path means there is no place to record the outcome; the reload itself is unaffected.
  if (rc.statusPath.empty()) co_return;
  base::json::Writer w;
  w.BeginObject();
  // readReloadStatus compares this start time with the moment the signal was sent. The "time"
  // field below is when the record was written, which can be much later and would not tell which
  // signal it answers.
  w.Key("started_unix_nano").Int(started.unix_nanos);
  w.Key("time").String(base::FormatRFC3339Nano(base::Now()));
  w.Key("result").String(error.empty() ? "ok" : "failed");
  if (!error.empty()) w.Key("error").String(error);
  w.Key("restart_pending").BeginArray();
  for (const auto& f : restart_pending) w.String(f);
  w.EndArray();
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  // The lambda gets plain pointers into this coroutine's frame. They stay valid because the
  // coroutine is suspended until the blocking call has finished.
  const std::string* textp = &text;
  const std::string* pathp = &rc.statusPath;
  base::Status written;
  base::Status* out = &written;
  (void)co_await base::RunBlocking(*rc.blocking, [textp, pathp, out] {
    // The temporary file sits in the same directory, hence normally on the same filesystem, which
    // rename needs in order to replace the target in one step.
    const std::string tmp = *pathp + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      *out = base::Fail("open {}: {}", tmp, base::ErrnoText(errno));
      return true;
    }
    *out = base::WriteAll(fd, *textp);
    ::close(fd);
    // Renamed only after a complete write, so a full disk leaves the previous record in place.
    if (*out && ::rename(tmp.c_str(), pathp->c_str()) != 0) {
      *out = base::Fail("rename {}: {}", tmp, base::ErrnoText(errno));
    }
    if (!*out) ::unlink(tmp.c_str());
    return true;
  });
  // A record that cannot be written is logged and nothing more: by now the reload has already
  // succeeded or failed on its own.
  if (!written) log::Warn("reload status write", {{"path", rc.statusPath}, {"err", written.error()}});
}

// Carries out one reload in three phases: build on the blocking pool, create the verifier if its
// settings changed, then swap the parts in. A failure in the first two phases is logged, counted
// and recorded, and the running configuration stays as it was.
asio::awaitable<void> reloadOnce(reloadContext& rc) {
  // Taken before the files are read, so a record stamped at or after a signal belongs to a reload
  // that read the config after that signal.
  const base::Time started = base::Now();
  // Holding this shared pointer keeps the config alive for the raw pointer passed to the pool and
  // for the comparisons after the build.
  const std::shared_ptr<const config::Config> current = rc.current->load();
  // Only plain pointers cross into the pool and back: g++ 12 mishandles non-trivial temporaries
  // and results around co_await.
  std::variant<rebuilt, buildFailure> built;
  auto* out = &built;
  const config::Config* cur = current.get();
  const reloadContext* rcp = &rc;
  (void)co_await base::RunBlocking(*rc.blocking, [out, cur, rcp] {
    *out = rebuild(*rcp, *cur);
    return true;
  });
  if (auto* f = std::get_if<buildFailure>(&built)) {
    log::Error(f->msg, {{"err", f->err}});
    const std::string reason = f->msg + ": " + f->err.message();
    co_await recordReload(rc, started, reason, {});
    metrics::Default().RecordReload(false);
    co_return;
  }
  rebuilt& b = std::get<rebuilt>(built);
  // Unchanged settings keep the running verifier with its key set; a new one loads its key set
  // in the background on this thread's loop, so an outage of it fails nothing here.
  const config::Config& next = *b.cfg;
  const bool keepVerifier = sameOAuthVerifier(*current, next);
  const bool keepCIMD = sameCIMDFetcher(*current, next);
  // Done before the first swap because creating the verifier can still fail, and a failure must
  // leave the handler untouched.
  if (!keepVerifier) {
    auto made = newOAuthVerifier(next, rc.executor);
    auto verifier = co_await std::move(made);
    if (!verifier) {
      log::Error("oauth reload failed", {{"err", verifier.error()}});
      // The sinks were built but never installed, so they are closed here. The deadline is the
      // current moment, since no audit line has reached them.
      if (b.sinks) co_await b.sinks->Close(std::chrono::steady_clock::now());
      const std::string reason = "oauth reload failed: " + verifier.error().message();
      metrics::Default().RecordReload(false);
      co_await recordReload(rc, started, reason, {});
      co_return;
    }
    b.verifier = std::move(*verifier);
  }
  if (!keepCIMD) b.cimd = newCIMDFetcher(next);

  // Nothing can fail from here on. A replaced verifier's key-set refresh ends with it, so
  // nothing but the handler (and requests in flight) may hold it.
  rc.handler->SwapEngine(b.engine);
  // Swapped without a null test: a null store or limiter is how a feature that was turned off in
  // the file goes away.
  rc.handler->SwapAuthStore(b.authStore);
  rc.handler->SwapInputLimiter(b.inputLimiter);
  if (!keepVerifier) rc.handler->SwapOAuthVerifier(std::move(b.verifier));
  if (!keepCIMD) rc.handler->SwapCIMDFetcher(std::move(b.cimd));
  if (b.tls) rc.server->SetTLSContext(std::move(b.tls));
  applyLogSettings(next.Log);
  // The new manager takes the lines from now on.
  std::shared_ptr<sinks::Manager> retired;
  if (b.sinks) {
    // Tracked before SetSink, so that the manager is already being watched for drops when the
    // first line reaches it.
    rc.sinkDrops->Track(b.sinks);
    // SetSink hands back the previous sink. The cast gives null if there was none or it was not a
    // Manager, and then nothing is retired at the end.
    retired = std::dynamic_pointer_cast<sinks::Manager>(rc.auditWriter->SetSink(b.sinks));
  }

  auto [applied, changed] = appliedConfigAfterReload(*rc.applied, *b.cfg);
  // Must be stored before the tool index and the metadata document are rebuilt below, since both
  // read rc.applied.
  rc.applied = std::make_shared<const config::Config>(std::move(applied));
  // A new index and refresher over what the process runs with (upstreams and the tool-search
  // mode need a restart), seeded with the current tools; the old refresher stops.
  if (rc.refresher != nullptr) {
    // Holding the old index here keeps it alive while the new one is seeded from it.
    const std::shared_ptr<const toolindex::Index> old = rc.handler->toolIndex();
    toolSearchParts ts =
        newToolIndexAndRefresher(*rc.applied, rc.executor, rc.refreshClient, old.get());
    // The new index goes in before Replace stops the old refresher, so requests move to it before
    // the old one ceases to be refreshed.
    rc.handler->SwapToolIndex(ts.index);
    rc.refresher->Replace(std::move(ts.stop));
  }
  // The document must never advertise an issuer or scopes the verifier no longer accepts.
  if (rc.metadataDoc != nullptr && rc.applied->Auth.OAuth.Enabled) {
    rc.metadataDoc->store(std::make_shared<const std::string>(metadataDocument(*rc.applied)));
  }
  // A copy, because `changed` may be moved into restartPending just below while the status file
  // still needs the names.
  const std::vector<std::string> pending = changed;
  if (!changed.empty()) {
    log::Warn("config reloaded, but some changed fields need a restart to take effect",
              {{"restart_only_fields", joinFields(changed)}});
    rc.restartPending->store(std::make_shared<const std::vector<std::string>>(std::move(changed)));
  } else {
    // Null means nothing is pending. It also clears the list of an earlier reload whose changes
    // have since been undone in the file.
    rc.restartPending->store(nullptr);
  }
  // Stores the new file as loaded, not the applied mix. The next reload compares verifier settings
  // with this one, while restart-only fields are compared with rc.applied.
  rc.current->store(b.cfg);
  metrics::Default().SetOptions({.tool_labels = b.cfg->Metrics.ToolLabels});
  metrics::Default().RecordReload(true);
  log::Info("config reloaded");
  // Written after the swaps, so when a waiting `halyx reload` reads "ok" the new settings are
  // already in force.
  co_await recordReload(rc, started, "", pending);
  // Last, so that nothing above waits for it: the old manager delivers what it holds, each sink
  // within the same 30 seconds, and its drops stay counted.
  if (retired) {
    auto retire = sinks::FlushAndClose(retired, std::chrono::seconds(30));
    co_await std::move(retire);
    rc.sinkDrops->Retire(retired);
  }
}

// Parameters, not lambda captures: a coroutine lambda's captures die with the lambda object.
asio::awaitable<void> reloadWhileAsked(reloadContext& rc, bool& running, bool& again) {
  do {
    // Cleared before the reload, not after: a signal that arrives midway sets it again and is not
    // lost. Three signals during one reload still cause one further run.
    again = false;
    co_await reloadOnce(rc);
  } while (again);
  // No suspension lies between the last test of `again` and this line, so the signal loop cannot
  // slip in and set `again` with nobody left to read it.
  running = false;
}

}  // namespace

// Waits for SIGHUP and starts reloads as a separate coroutine, so it can go on receiving signals
// while one is in progress. Cancelling the signal set ends the loop.
asio::awaitable<void> reloadTask(asio::signal_set& hangups, reloadContext& rc) {
  // One reload at a time; signals that arrive meanwhile ask for exactly one more.
  bool running = false;
  bool again = false;
  for (;;) {
    auto [ec, sig] = co_await hangups.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    if (running) {
      // The reload in progress may have read the config file before this signal's edit was saved,
      // so it cannot answer for it; another run is needed.
      again = true;
      continue;
    }
    running = true;
    asio::co_spawn(co_await asio::this_coro::executor, reloadWhileAsked(rc, running, again),
                   asio::detached);
  }
}

// Gives the status file's path from the pidfile's: "/run/h.pid" gives "/run/h.pid.reload". The
// sender derives its path here, so both sides must keep to the same rule.
std::string reloadStatusPath(const std::string& pidfile) { return pidfile + ".reload"; }

base::Result<int64_t> readPidfile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto pid = parseInt(base::TrimSpace(*text));
  if (!pid) return base::Fail(base::Wrap(pid.error(), fmt::format("pidfile {}: not an integer (%w)", path)));
  // Zero and negative numbers must not get through, because kill() takes them as process groups
  // instead of a single process.
  if (*pid <= 0) return base::Fail("pidfile {}: invalid pid {}", path, *pid);
  return *pid;
}

// Checks through /proc that the pid belongs to a serving gateway before it is sent SIGHUP, whose
// default action would end an unrelated program. The executable has to match and the first
// argument has to fit.
base::Status checkGatewayProcess(int64_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // A gateway whose binary was replaced since it started (an upgrade) still is one.
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix to the link target when the file has been unlinked, so
  // "/usr/bin/halyx (deleted)" is cut back to "/usr/bin/halyx" before comparing.
  if (std::string e = exe.string(); e.ends_with(kDeleted)) exe = e.substr(0, e.size() - kDeleted.size());
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // argv[1] of a gateway is "serve", or absent, or a flag (the root command serves).
  const size_t first = cmdline.find('\0');
  // The arguments are separated by NUL bytes. For "halyx\0serve\0", `first` is 5 and the next NUL
  // is at 11, so 11 - 5 - 1 = 5 characters from position 6 give "serve". With no further argument
  // the result is empty.
  const std::string sub = first == std::string::npos
                              ? std::string()
                              : cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
  // An exe link that cannot be read counts as a mismatch. Comparing the file name as well as the
  // path accepts a gateway installed in another directory or run from a renamed binary that
  // matches this one.
  const bool halyx = !ec && (exe == self || exe.filename() == self.filename() ||
                             exe.filename() == "halyx");
  const bool serving = sub == "serve" || sub.empty() || sub.starts_with('-');
  if (!halyx || !serving) {
    return base::Fail("pid {} is not a halyx gateway (halyx serve)", pid);
  }
  return base::Ok();
}

void DeclareReloadFlags(FlagSet& fs) {
  fs.String("pidfile", "", "path to a pidfile written by 'halyx serve --pidfile=...'",
            FlagSet::Value::kFile);
  fs.Int("pid", 0, "explicit pid (overrides --pidfile)");
  fs.Duration("timeout", std::chrono::seconds(10),
              "how long to wait for the gateway to report the reload's result");
  fs.Bool("no-wait", false, "only send the signal; do not wait for the result");
}

namespace {

// The outcome the gateway recorded, once it is about a reload that began at or after `sent`.
struct reloadOutcome {
  bool ok = false;
  std::string error;
  std::vector<std::string> restart_pending;
};

// Reads the gateway's record for a reload that began at or after `sent`. A missing file, broken
// JSON, wrong types and an older record all give nullopt, which runReload treats as "not yet" and
// polls again.
std::optional<reloadOutcome> readReloadStatus(const std::string& path, base::Time sent) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto* started = o.if_contains("started_unix_nano");
  const auto* result = o.if_contains("result");
  if (started == nullptr || !started->is_int64() || result == nullptr || !result->is_string()) {
    return std::nullopt;
  }
  // Drops the record of an earlier reload: with `sent` at 1000, a start of 900 is ignored, while
  // 1000 and 1200 are accepted.
  if (started->as_int64() < sent.unix_nanos) return std::nullopt;
  reloadOutcome out;
  // Anything other than "ok" counts as a failure.
  out.ok = result->as_string() == "ok";
  if (const auto* e = o.if_contains("error"); e != nullptr && e->is_string()) {
    out.error = std::string(e->as_string());
  }
  if (const auto* p = o.if_contains("restart_pending"); p != nullptr && p->is_array()) {
    for (const auto& f : p->as_array()) {
      if (f.is_string()) out.restart_pending.emplace_back(f.as_string());
    }
  }
  return out;
}

}  // namespace

// Finds the gateway's pid, checks it, sends SIGHUP and, if a pidfile was given, polls the status
// file until the result, the gateway's exit or the timeout.
int runReload(Args args) {
  constexpr std::string_view kPath = "reload";
  FlagSet fs = silentFlagSet("reload");
  DeclareReloadFlags(fs);
  // The flag pointers are taken before Parse and read after it, when they show the parsed values
  // or the defaults.
  const std::string* pidfile = fs.StringFlag("pidfile");
  const int64_t* pidFlag = fs.IntFlag("pid");
  const base::Duration* timeout = fs.DurationFlag("timeout");
  const bool* noWait = fs.BoolFlag("no-wait");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  const bool havePid = fs.WasSet("pid");
  if (!havePid && pidfile->empty()) {
    return reportErr(kPath, errUsage("one of --pid or --pidfile is required"));
  }
  if (havePid && !pidfile->empty()) {
    return reportErr(kPath, errUsage("pass --pid OR --pidfile, not both"));
  }
  // The upper bound protects the cast to pid_t: 4294967297 would otherwise be narrowed to 1. A pid
  // from the pidfile gets the same test below.
  if (havePid && (*pidFlag <= 0 || *pidFlag > INT32_MAX)) {
    return reportErr(kPath, errUsage("--pid must be a positive process ID, got {}", *pidFlag));
  }
  int64_t pid = *pidFlag;
  if (!havePid) {
    auto read = readPidfile(*pidfile);
    if (!read) return reportErr(kPath, read.error());
    pid = *read;
    if (pid > INT32_MAX) return reportErr(kPath, base::Error(fmt::format("pidfile {}: invalid pid {}", *pidfile, pid)));
  }
  // Signal 0 delivers nothing; it just tests that the process exists and that this user may signal
  // it.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    return reportErr(kPath, base::Error(fmt::format("pid {} not signalable: {}", pid,
                                                    base::ErrnoText(errno))));
  }
  // A pidfile can outlive its gateway and the pid be reused by another program.
  if (auto st = checkGatewayProcess(pid); !st) return reportErr(kPath, st.error());
  // The gateway stamps its record with the time the reload began, which is after this.
  const base::Time sent = base::Now();
  if (::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    return reportErr(kPath, base::Error(fmt::format("send SIGHUP to {}: {}", pid,
                                                    base::ErrnoText(errno))));
  }
  if (auto st = writeStdout(fmt::format("ok: sent SIGHUP to pid {}\n", pid)); !st) {
    return reportErr(kPath, st.error());
  }
  // From here on the signal has been sent, so not waiting is a success, whatever the reload's
  // outcome will be.
  if (*noWait) return kExitOK;
  if (pidfile->empty()) {
    (void)base::WriteAll(2, "halyx reload: not waiting for the result: the gateway records it "
                            "beside its pidfile; pass --pidfile to wait\n");
    return kExitOK;
  }
  const std::string status = reloadStatusPath(*pidfile);
  // Uses the steady clock, so a change of the system time neither shortens nor extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  std::optional<reloadOutcome> outcome;
  for (;;) {
    // Read before the liveness and deadline tests, so a gateway that recorded its result and then
    // exited still counts, and even a zero timeout gets one read.
    outcome = readReloadStatus(status, sent);
    if (outcome) break;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
      return reportErr(kPath, base::Error(fmt::format("pid {} exited before reporting the reload",
                                                      pid)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return reportErr(kPath, base::Error(fmt::format(
                                  "no result from pid {} within {} (see the gateway's log)", pid,
                                  base::FormatDuration(*timeout))));
    }
    // At this pace the default 10 s timeout means at most about 500 reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A failed reload leaves the gateway running with its old settings, so the message says that and
  // adds the recorded reason.
  if (!outcome->ok) {
    return reportErr(kPath,
                     base::Error("the gateway kept its running configuration: " + outcome->error));
  }
  std::string line = "ok: config reloaded";
  // Pending fields are still a success: the rest of the file is in force. The line then reads, for
  // example, "ok: config reloaded; these changes need a restart: listen routes".
  if (!outcome->restart_pending.empty()) {
    line += "; these changes need a restart:";
    for (const auto& f : outcome->restart_pending) line += " " + f;
  }
  line += '\n';
  if (auto st = writeStdout(line); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

}  // namespace halyx::cmd
