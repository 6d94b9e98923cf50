// `halyx trace probe`: one synthetic span through the configured exporters, to prove that
// telemetry reaches the collectors.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "base/build_info.h"
#include "base/files.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "config/config.h"
#include "telemetry/setup.h"

namespace halyx::cmd {

namespace asio = boost::asio;

// Sends one span through the enabled exporters and reports whether the flush succeeded. The
// calling thread sets up the provider, ends the span and blocks in Shutdown, while a second thread
// runs the io_context the exporters work on. Once that thread has started, stopLoop has to run on
// every way out.
void DeclareTraceProbeFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.Duration("timeout", std::chrono::seconds(10), "flush timeout");
}

int runTraceProbe(Args args) {
  constexpr std::string_view kPath = "trace probe";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareTraceProbeFlags(fs);
  const std::string* path = fs.StringFlag("config");
  const base::Duration* timeout = fs.DurationFlag("timeout");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());
  if (!cfg->Telemetry.Customer.Enabled && !cfg->Telemetry.Operator.Enabled) {
    return reportErr(kPath, base::Error("no OTLP exporter is enabled in config "
                                        "(telemetry.customer or telemetry.operator)"));
  }
  // The time starts before Setup, so setting up the provider uses part of the flush timeout.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);

  // The exporters run on a loop of their own; Shutdown waits for them from this thread.
  asio::io_context ioc(1);
  // Without the guard, run() could find no work and return before Setup has queued anything.
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&ioc] { ioc.run(); });
  // Joins the thread because destroying a joinable std::thread ends the process through
  // std::terminate.
  auto stopLoop = [&] {
    work.reset();
    ioc.stop();
    loop.join();
  };

  auto provider = telemetry::Setup(ioc, cfg->Telemetry);
  if (!provider) {
    stopLoop();
    return reportErr(kPath, provider.error());
  }
  {
    auto span = (*provider)->GetTracer("halyx-cli")->Start("halyx.cli.trace_probe");
    span->SetString("halyx.probe", "true");
    span->SetString("halyx.version", base::build::kVersion);
    span->End();
  }
  // Must come before stopLoop: the export runs on the loop, and with the loop stopped its handlers
  // would no longer be called.
  base::Status st = (*provider)->Shutdown(deadline);
  stopLoop();
  if (!st) {
    (void)base::WriteAll(
        2, fmt::format("halyx trace probe: shutdown/flush returned: {}\n", st.error().message()));
    return kExitFailure;
  }
  if (auto w = writeStdout("ok: emitted span halyx.cli.trace_probe and flushed exporter(s)\n"); !w) {
    return reportErr(kPath, w.error());
  }
  return kExitOK;
}

}  // namespace halyx::cmd
