// `halyx serve`: builds every long-lived object in a fixed order, mounts the routes, serves until
// the first SIGTERM or SIGINT, drains, stops gracefully and cleans up.
#include "cmd/serve.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit/logger.h"
#include "audit/sinks/manager.h"
#include "auth/key_store.h"
#include "base/async.h"
#include "base/log.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/reload.h"
#include "cmd/runners.h"
#include "config/config.h"
#include "net/client_addr.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/http_tls.h"
#include "metrics/metrics.h"
#include "oauth/cimd.h"
#include "oauth/verifier.h"
#include "policy/engine.h"
#include "proxy/handler.h"
#include "proxy/input_limiter.h"
#include "ratelimit/store.h"
#include "telemetry/setup.h"
#include "telemetry/tracer.h"

namespace halyx::cmd {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

int fail(std::string_view msg, const base::Error& err, int status) {
  log::Error(msg, {{"err", err}});
  return status;
}

class serverShutdowner : public shutdowner {
 public:
  explicit serverShutdowner(net::Server& s) : s_(s) {}
  asio::awaitable<base::Status> Shutdown(std::chrono::steady_clock::time_point deadline) override {
    return s_.Shutdown(deadline);
  }

 private:
  net::Server& s_;
};

// Shared state of the probes and the shutdown task.
struct lifecycle {
  std::atomic<bool> draining{false};
  // Published by the reload task once it exists; read once per readiness request.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> restartPending;
  // The audit writer whose lost records readiness reports.
  std::shared_ptr<const audit::Logger> audit;
  // Lines the remote sinks dropped: the manager in service and every one a reload retired.
  sinks::DropLedger sinkDrops;
  // The protected-resource metadata document; a reload replaces it with the new issuer's.
  std::atomic<std::shared_ptr<const std::string>> metadataDoc;
};

asio::awaitable<void> serveMetrics(net::Request&, net::ResponseWriter& w) {
  const std::string text = metrics::Default().Scrape();
  w.Header().Set("Content-Type", std::string(metrics::kContentType));
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(200);
  (void)co_await w.Write(text);
}

// Whether GET /metrics is served at all.
bool metricsEnabled(const config::Config& cfg) {
  return cfg.Metrics.Enabled.value_or(!cfg.Metrics.Listen.empty() || !listenIsExposed(cfg.Listen));
}

// The sink counts read by scrapes live in the lifecycle; scrapes stop reading them before it
// goes.
struct sinkSourceGuard {
  explicit sinkSourceGuard(const sinks::DropLedger& ledger) {
    metrics::Default().SetSinkSource([&ledger] { return ledger.Stats(); });
  }
  ~sinkSourceGuard() { metrics::Default().SetSinkSource(nullptr); }
  sinkSourceGuard(const sinkSourceGuard&) = delete;
  sinkSourceGuard& operator=(const sinkSourceGuard&) = delete;
};

net::Router buildRoutes(const config::Config& cfg, const proxy::Handler& handler, lifecycle& life) {
  net::Router router;
  if (metricsEnabled(cfg) && cfg.Metrics.Listen.empty()) router.Handle("GET", "/metrics", serveMetrics);
  router.Handle("POST", "/mcp", handler.AsHTTPHandler());
  if (cfg.Auth.OAuth.Enabled) {
    life.metadataDoc.store(std::make_shared<const std::string>(metadataDocument(cfg)));
    for (const auto& path : metadataRoutes(cfg)) {
      router.Handle("GET", path,
                    [&life](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
                      const std::shared_ptr<const std::string> doc = life.metadataDoc.load();
                      w.Header().Set("Content-Type", "application/json");
                      w.Header().Set("Cache-Control", "public, max-age=3600");
                      w.WriteHeader(200);
                      (void)co_await w.Write(*doc);
                    });
    }
  }
  router.Handle("GET", "/healthz",
                [](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
                  w.WriteHeader(200);
                  co_return;
                });
  router.Handle("GET", "/readyz",
                [&life, &handler](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
                  const auto pending = life.restartPending.load();
                  const uint64_t lost = life.audit ? life.audit->WriteFailures() : 0;
                  const uint64_t dropped = life.sinkDrops.Total();
                  const auto verifier = handler.oauthVerifier();
                  const std::string missing =
                      verifier && !verifier->HasKeys() ? verifier->KeySetName() : std::string();
                  co_await writeReadyz(w, life.draining.load(), pending.get(), dropped, lost,
                                       missing);
                });
  return router;
}

// Waits for the first SIGTERM or SIGINT, then drains and stops the server. Later signals are
// swallowed by a loop of their own until the clean-ups cancel the registration.
asio::awaitable<void> shutdownTask(asio::signal_set& signals, net::Server& server, lifecycle& life,
                                   base::Duration window, base::Duration grace) {
  for (;;) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
    if (ec == asio::error::operation_aborted) co_return;
  }
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&signals]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted) co_return;
        }
      },
      asio::detached);
  log::Info("shutdown: draining", {{"drain_signal_window", window}, {"grace", grace}});
  serverShutdowner s(server);
  if (auto st = co_await drainAndShutdown(s, life.draining, window, grace); !st) {
    log::Error("graceful shutdown", {{"err", st.error()}});
  }
}

// Reopens the audit log at its path on every SIGUSR1 (logrotate's signal after moving it).
asio::awaitable<void> reopenTask(asio::signal_set& reopens, audit::Logger& writer,
                                 asio::thread_pool& blocking) {
  for (;;) {
    auto [ec, sig] = co_await reopens.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    const base::Status st =
        co_await base::RunBlocking(blocking, [&writer] { return writer.Reopen(); });
    if (st) {
      log::Info("audit log reopened", {{"path", writer.path()}});
    } else {
      log::Error("audit log reopen failed", {{"path", writer.path()}, {"err", st.error()}});
    }
  }
}

// Writes the forwarding-failure counts that no later failure logged, once a second until stopped.
asio::awaitable<void> failureLogSweep(asio::steady_timer& timer, const std::atomic<bool>& stopped,
                                      const proxy::Handler& handler) {
  while (!stopped.load()) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped.load()) co_return;
    handler.FlushFailureLog();
  }
}

// Runs fn on the io_context and waits for it (objects owned by the I/O side are touched there).
void runOn(asio::io_context& ioc, std::function<void()> fn) {
  std::promise<void> done;
  asio::post(ioc, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

// Removes the pidfile the gateway wrote on every way out of runServer, start-up failures
// included, so a failed start never leaves one that blocks the next.
class pidfileGuard {
 public:
  explicit pidfileGuard(std::string path) : path_(std::move(path)) {}
  ~pidfileGuard() {
    if (path_.empty()) return;
    if (auto st = removePidfile(path_); !st) log::Error("pidfile remove", {{"err", st.error()}});
    // The record of the last reload belongs to this run only.
    (void)::unlink(reloadStatusPath(path_).c_str());
  }
  pidfileGuard(const pidfileGuard&) = delete;
  pidfileGuard& operator=(const pidfileGuard&) = delete;

 private:
  std::string path_;
};

void DeclareServerFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.String("pidfile", "", "optional path to write the server PID for 'halyx reload'",
            FlagSet::Value::kFile);
}

void applyLogSettings(const config::LogConfig& cfg) {
  log::SetLevel(log::ParseLevel(cfg.EffectiveLevel()).value_or(log::Level::kInfo));
  log::SetFormat(log::ParseFormat(cfg.EffectiveFormat()).value_or(log::Format::kText));
}

int runServer(Args args) {
  // A reload signal during start-up must not end the process (its default effect); the reload
  // task takes SIGHUP over once it exists, and SIGUSR1 likewise. (main does this first.)
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGUSR1, SIG_IGN);

  // Flags.
  FlagSet fs = exitingFlagSet("server");
  DeclareServerFlags(fs);
  const std::string* configPath = fs.StringFlag("config");
  const std::string* pidfile = fs.StringFlag("pidfile");
  if (!fs.Parse(args)) return kExitFlags;

  // Configuration.
  auto loaded = config::Load(*configPath);
  if (!loaded) return fail("config load", loaded.error(), kExitConfig);
  const auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  applyLogSettings(cfg->Log);

  // Pidfile; removed on every exit from here on.
  if (!pidfile->empty()) {
    auto written = writePidfile(*pidfile, ::getpid());
    if (!written) {
      log::Error("pidfile write", {{"path", *pidfile}, {"err", written.error()}});
      return kExitIO;
    }
    if (*written != 0) log::Warn("pidfile stale; replaced", {{"path", *pidfile}, {"pid", *written}});
  }
  pidfileGuard removePidfileAtExit(*pidfile);

  // The one rate-limit store.
  auto storeSetup = ratelimit::buildRateLimitStore(cfg->RateLimitStore);
  if (!storeSetup) return fail("rate-limit store setup", storeSetup.error(), kExitConfig);
  log::Info("rate-limit store", {{"type", cfg->RateLimitStore.IsRedis() ? "redis" : "in_memory"}});
  std::shared_ptr<ratelimit::Store> store = storeSetup->store;

  // The I/O threads' contexts; the first also carries the signal, reload and shutdown tasks.
  // Shutdown signals: registered now, so a signal during start-up is kept for the task.
  net::IOContextPool pool(cfg->Server.IOThreads > 0 ? static_cast<int>(cfg->Server.IOThreads)
                                                    : net::DefaultIOThreads());
  asio::io_context& ioc = pool.Get(0);
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  asio::signal_set hangups(ioc, SIGHUP);
  asio::signal_set reopens(ioc, SIGUSR1);

  // Telemetry; the exporters' batches go out from the first I/O loop.
  auto provider = telemetry::Setup(ioc, cfg->Telemetry);
  if (!provider) return fail("telemetry setup", provider.error(), kExitInternal);

  asio::thread_pool blocking(3);
  // Key derivations have threads of their own, as many as may run at once: a flood of key checks
  // never holds up compression, reloads or policy work.
  const auth::KeyCheckLimits keyLimits = keyCheckLimits(*cfg);
  asio::thread_pool keyChecks(keyLimits.maxParallel);

  // Remote audit sinks, their flush tasks spread over the I/O threads; then the writer, with the
  // sink manager as its sink. The writer compresses rotated files on the blocking pool.
  net::HttpClient sinkClient;
  sinks::ManagerOptions sinkOptions;
  for (size_t i = 0; i < pool.size(); ++i) sinkOptions.executors.push_back(pool.Get(i).get_executor());
  sinkOptions.blocking = &blocking;
  sinkOptions.http = &sinkClient;
  auto sinkManager = sinks::NewManager(cfg->Audit.Sinks, sinkOptions);
  if (!sinkManager) return fail("audit sinks setup", sinkManager.error(), kExitCantCreate);
  lifecycle life;
  life.sinkDrops.Track(*sinkManager);
  metrics::Default().SetOptions({.tool_labels = cfg->Metrics.ToolLabels});
  const sinkSourceGuard scrapedSinks(life.sinkDrops);
  auto auditLog =
      audit::NewLogger(cfg->Audit.Path, cfg->Audit.MaxSizeMB, cfg->Audit.CompressRotated,
                       {audit::WithSink(*sinkManager),
                        audit::WithRetention(cfg->Audit.MaxBackups, cfg->Audit.MaxAge),
                        audit::WithExecutor([&blocking](std::function<void()> fn) {
                          asio::post(blocking, std::move(fn));
                        })});
  // On a failure from here on, the unclosed manager's tasks go with the I/O contexts.
  if (!auditLog) return fail("audit setup", auditLog.error(), kExitCantCreate);
  std::shared_ptr<audit::Logger> auditWriter = std::move(*auditLog);

  // Policy over the shared store.
  auto engine = policy::NewEngineWithPolicy(cfg->Policy.DefaultAction, cfg->Policy.Rules);
  if (!engine) return fail("policy compile", engine.error(), kExitConfig);
  (*engine)->UseRateLimitStore(store);
  (*engine)->UseBlockingPool(&blocking);

  // Key store, its derivations on their own pool; token verifier, its key set fetched and
  // refreshed on the first I/O thread once it runs, so an unreachable key set delays nothing.
  // Only the handler holds the verifier: a reload that replaces it ends its refresh.
  auto builtStore = newAuthStore(*cfg, &keyChecks, keyLimits);
  if (!builtStore) return fail("auth setup", builtStore.error(), kExitConfig);
  std::shared_ptr<const auth::KeyStore> authStore = std::move(*builtStore);
  auto builtVerifier = base::RunSync(newOAuthVerifier(*cfg, ioc.get_executor()));
  if (!builtVerifier) return fail("oauth setup", builtVerifier.error(), kExitConfig);
  std::shared_ptr<const oauth::Verifier> verifier = std::move(*builtVerifier);

  // Exposure warnings.
  if (shouldWarnPublicURL(*cfg)) {
    log::Warn("oauth metadata advertises listen address",
              {{"listen", cfg->Listen},
               {"advice",
                "set auth.oauth.public_url to your public hostname; clients fetching the metadata "
                "document will otherwise see the bind address"}});
  }
  if (!authStore && !verifier && listenIsExposed(cfg->Listen)) {
    log::Warn(
        "authentication is DISABLED on a non-loopback listener \u2014 every client can reach "
        "all upstreams unauthenticated",
        {{"listen", cfg->Listen},
         {"advice",
          "enable auth.keys or auth.oauth, or bind listen to 127.0.0.1 for local-only use"}});
  }

  // Input limiter over the shared store.
  std::shared_ptr<const proxy::InputLimiter> inputLimiter;
  if (cfg->InputRateLimit.Enabled) {
    inputLimiter = proxy::NewInputLimiter(cfg->InputRateLimit.RequestsPerSecond,
                                          cfg->InputRateLimit.Burst, store);
  }

  // Upstreams.
  std::map<std::string, std::string> upstreams;
  for (const auto& u : cfg->Upstreams) upstreams[u.Name] = u.URL;

  // Tool index and refresher, over one client that bounds each poll exchange to 10 s.
  net::HttpClientOptions refreshOpts;
  refreshOpts.overall_timeout = std::chrono::seconds(10);
  auto refreshClient = std::make_shared<net::HttpClient>(refreshOpts);
  toolSearchParts toolSearch = newToolIndexAndRefresher(*cfg, ioc.get_executor(), refreshClient);
  refresherHandle refresher;
  refresher.Replace(std::move(toolSearch.stop));
  std::shared_ptr<const toolindex::Index> toolIndex = toolSearch.index;

  // Tracer, credential header, metadata fetcher (not in this build), handler.
  proxy::HandlerOptions hopts;
  hopts.engine = *engine;
  hopts.audit = auditWriter;
  hopts.tracer = (*provider)->GetTracer("halyx");
  hopts.upstreams = std::move(upstreams);
  hopts.routes = cfg->Routes;
  hopts.defaultUpstream = cfg->DefaultUpstream;
  hopts.authStore = authStore;
  hopts.authHeader = cfg->Auth.EffectiveHeader();
  hopts.authScheme = cfg->Auth.EffectiveScheme();
  hopts.authSchemeSet = cfg->Auth.SchemeSet;
  hopts.inputLimiter = inputLimiter;
  hopts.oauthVerifier = std::move(verifier);
  hopts.cimd = newCIMDFetcher(*cfg);
  hopts.metadataURL = metadataURL(*cfg);
  hopts.toolIndex = toolIndex;
  hopts.toolSearchMode = cfg->ToolSearch.Mode;
  hopts.toolSearchMax = cfg->ToolSearch.MaxResults;
  hopts.sseMaxFrameBytes = cfg->MaxSSEFrameBytes;
  hopts.maxBufferedBodyBytes = cfg->Server.MaxBufferedBodyBytes;
  hopts.maxBufferedBodyBytesPerClient = cfg->Server.MaxBufferedBodyBytesPerClient;
  hopts.allowedOrigins = cfg->AllowedOrigins;
  hopts.publicURL = cfg->Auth.OAuth.PublicURL;
  hopts.loopbackOnly = !listenIsExposed(cfg->Listen);
  hopts.upstreamClient = std::make_shared<net::HttpClient>();
  std::shared_ptr<proxy::Handler> handler = proxy::NewHandler(std::move(hopts));

  // Routes and server.
  life.audit = auditWriter;
  const net::Router router = buildRoutes(*cfg, *handler, life);
  net::ServerOptions sopts;
  sopts.address = cfg->Listen;
  sopts.tls = cfg->TLS.Enabled();
  // Probes are answered on the server's own thread, never behind the request traffic.
  sopts.fast_paths = {"/healthz", "/readyz"};
  if (!cfg->Server.TrustedProxies.empty()) {
    // Validation has parsed every range already.
    auto ranges = net::IPRanges::Parse(cfg->Server.TrustedProxies);
    if (!ranges) return fail("server setup", ranges.error(), kExitConfig);
    sopts.trusted_proxies = std::make_shared<const net::IPRanges>(std::move(*ranges));
    sopts.proxy_protocol = cfg->Server.ProxyProtocol;
  }
  net::Server server(pool, router.AsHandler(), sopts);
  // Metrics on an address of their own: that listener serves nothing else.
  net::Router metricsRouter;
  metricsRouter.Handle("GET", "/metrics", serveMetrics);
  std::unique_ptr<net::Server> metricsServer;
  if (metricsEnabled(*cfg) && !cfg->Metrics.Listen.empty()) {
    net::ServerOptions mopts;
    mopts.address = cfg->Metrics.Listen;
    metricsServer = std::make_unique<net::Server>(pool.Get(0), metricsRouter.AsHandler(), mopts);
  }

  // Listener TLS; every new connection takes the context current at its accept.
  if (cfg->TLS.Enabled()) {
    auto ctx = net::LoadListenerTLSContext(cfg->TLS.CertFile, cfg->TLS.KeyFile, cfg->TLS.ClientCA);
    if (!ctx) return fail("tls setup", ctx.error(), kExitConfig);
    server.SetTLSContext(std::move(*ctx));
  }

  // Applied and current configuration, for the reload task.
  std::shared_ptr<const config::Config> applied = cfg;
  std::atomic<std::shared_ptr<const config::Config>> current{cfg};

  // Reload task (not stopped at shutdown: a SIGHUP during the drain still reloads) and shutdown
  // task.
  reloadContext reload;
  reload.configPath = *configPath;
  reload.applied = applied;
  reload.current = &current;
  reload.store = store;
  reload.blocking = &blocking;
  reload.keyChecks = &keyChecks;
  reload.handler = handler.get();
  reload.server = cfg->TLS.Enabled() ? &server : nullptr;
  reload.restartPending = &life.restartPending;
  reload.metadataDoc = cfg->Auth.OAuth.Enabled ? &life.metadataDoc : nullptr;
  reload.executor = ioc.get_executor();
  reload.auditWriter = auditWriter.get();
  reload.sinkOptions = sinkOptions;
  reload.sinkDrops = &life.sinkDrops;
  reload.refresher = &refresher;
  reload.refreshClient = refreshClient;
  if (!pidfile->empty()) reload.statusPath = reloadStatusPath(*pidfile);
  asio::co_spawn(ioc, reloadTask(hangups, reload), asio::detached);
  asio::co_spawn(ioc, reopenTask(reopens, *auditWriter, blocking), asio::detached);
  asio::steady_timer sweepTimer(ioc);
  std::atomic<bool> sweepStopped{false};
  asio::co_spawn(ioc, failureLogSweep(sweepTimer, sweepStopped, *handler), asio::detached);
  std::promise<void> shutdownDone;
  asio::co_spawn(
      ioc,
      shutdownTask(signals, server, life, cfg->Shutdown.DrainSignalWindow, cfg->Shutdown.Grace),
      [&shutdownDone](std::exception_ptr) { shutdownDone.set_value(); });

  // Serve.
  if (auto st = server.Listen(); !st) return fail("listen", st.error(), kExitInternal);
  log::Info("halyx listening", {{"addr", current.load()->Listen}, {"tls", cfg->TLS.Enabled()}});
  std::promise<void> metricsServed;
  if (metricsServer) {
    if (auto st = metricsServer->Listen(); !st) return fail("metrics listen", st.error(), kExitInternal);
    log::Info("metrics listening", {{"addr", cfg->Metrics.Listen}});
    asio::co_spawn(ioc, metricsServer->Serve(),
                   [&metricsServed](std::exception_ptr, base::Status) { metricsServed.set_value(); });
  } else {
    metricsServed.set_value();
  }
  std::promise<base::Status> served;
  asio::co_spawn(ioc, server.Serve(), [&served](std::exception_ptr e, base::Status st) {
    if (e) st = base::Fail("serve: unexpected exception");
    served.set_value(std::move(st));
  });
  pool.Start();
  base::Status st = served.get_future().get();
  if (!st && !base::Is(st.error(), net::ErrServerClosed)) {
    log::Error("listen", {{"err", st.error()}});
    pool.Stop();
    pool.Join();
    return kExitInternal;
  }

  // Wait for the graceful stop, then clean up, last arranged first. The verifier goes while the
  // threads still run, so its refresh task ends on its own thread.
  shutdownDone.get_future().wait();
  if (metricsServer) {
    auto stop = metricsServer->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    (void)asio::co_spawn(ioc, std::move(stop), asio::use_future).get();
  }
  metricsServed.get_future().wait();
  handler->SwapOAuthVerifier(nullptr);
  refresher.Stop();
  // The sink manager gets its final flush, every sink at once, each within the grace; lines a
  // sink still holds after that are lost with it.
  if (auto last = std::dynamic_pointer_cast<sinks::Manager>(auditWriter->SetSink(nullptr))) {
    auto retire = sinks::FlushAndClose(last, cfg->Shutdown.Grace);
    asio::co_spawn(ioc, std::move(retire), asio::use_future).get();
    life.sinkDrops.Retire(last);
  }
  runOn(ioc, [&reopens] {
    boost::system::error_code ignored;
    reopens.cancel(ignored);
    reopens.clear(ignored);
    ::signal(SIGUSR1, SIG_IGN);
  });
  if (auto cst = auditWriter->Close(); !cst) log::Error("audit close", {{"err", cst.error()}});
  blocking.join();
  keyChecks.join();
  // Spans still queued get the grace period to reach the collectors, the loops still running.
  if (auto tst = (*provider)->Shutdown(std::chrono::steady_clock::now() + cfg->Shutdown.Grace);
      !tst) {
    log::Warn("telemetry shutdown", {{"err", tst.error()}});
  }
  if (const uint64_t lost = (*provider)->Dropped(); lost > 0) {
    log::Warn("spans dropped", {{"count", lost}});
  }
  runOn(ioc, [&signals, &hangups, &sweepTimer, &sweepStopped] {
    sweepStopped.store(true);
    sweepTimer.cancel();
    boost::system::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
    hangups.cancel(ignored);
    hangups.clear(ignored);
    ::signal(SIGHUP, SIG_IGN);
  });
  if (storeSetup->close) {
    if (auto cst = storeSetup->close(); !cst)
      log::Error("rate-limit store close", {{"err", cst.error()}});
  }
  // Threads are joined before the objects they use go out of scope.
  pool.Stop();
  pool.Join();
  return 0;
}

}  // namespace halyx::cmd
