// The work of a reload for a large configuration: 1,000 rules (a third regex matchers, a third
// redact rules with two patterns each) and 100 keys, read, validated and compiled. No argon2id
// derivation happens here: keys are only parsed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "auth/key_store.h"
#include "cmd/reload.h"
#include "config/config.h"
#include "policy/engine.h"

namespace {

using namespace halyx;

// The indentation inside the literals is YAML structure: each appended entry must line up under
// the list opened just before its loop.
std::string writeLargeConfig() {
  std::string y =
      "listen: \"127.0.0.1:7332\"\n"
      "upstreams:\n  - name: demo\n    url: http://127.0.0.1:9000\n"
      "default_upstream: demo\n"
      "audit:\n  path: /tmp/halyx-reload-bench.jsonl\n"
      "auth:\n  enabled: true\n  keys:\n";
  // Only the id differs between keys; all 100 carry the same hash string.
  for (int i = 0; i < 100; ++i) {
    y += fmt::format(
        "    - id: key-{}\n"
        "      hash: \"argon2id$v=19$m=65536,t=3,p=2$s9octuN8L6wakqZgtcAoLQ$"
        "xVIsYvr1BqvOteGTsNqV6Bzg3sX6CYWtWMMbHzW8wQU\"\n"
        "      scopes: [tools.read]\n",
        i);
  }
  y += "policy:\n  default_action: deny\n  rules:\n";
  for (int i = 0; i < 1000; ++i) {
    // Since 0 to 999 holds 334 multiples of 3, there are 334 glob rules and 333 of each other
    // kind. The index in every pattern keeps the matchers distinct.
    switch (i % 3) {
      case 0:
        y += fmt::format("    - id: r{}\n      action: allow\n      when:\n        tool_glob: \"t{}_*\"\n",
                         i, i);
        break;
      case 1:
        y += fmt::format(
            "    - id: r{}\n      action: deny\n      when:\n        tool_regex: \".*(del{}|drop|trunc).*\"\n",
            i, i);
        break;
      default:
        // Three layers of escaping apply: C++, fmt (doubled braces) and YAML double quotes. For i
        // = 2 the second pattern is loaded as (password2"\s*:\s*")[^"]* and its replacement as
        // ${1}****, which keeps the captured prefix.
        y += fmt::format(
            "    - id: r{}\n      action: redact\n      when:\n        tool_prefix: \"p{}_\"\n"
            "      redact:\n"
            "        - regex: \"AKIA[0-9A-Z]{{16}}\"\n          replacement: \"[aws-key]\"\n"
            "        - regex: \"(password{}\\\"\\\\s*:\\\\s*\\\")[^\\\"]*\"\n"
            "          replacement: \"${{1}}****\"\n",
            i, i, i);
    }
  }
  // The process ID keeps two concurrent runs from overwriting or deleting each other's file.
  std::string path = fmt::format("/tmp/halyx-reload-bench-{}.yaml", ::getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone loads it.
  std::ofstream(path) << y;
  return path;
}

void BM_ReloadBuild(benchmark::State& state) {
  const std::string path = writeLargeConfig();
  for (auto _ : state) {
    auto cfg = config::Load(path);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      // Leaves the loop instead of returning, so that the file is still removed below.
      break;
    }
    auto engine = policy::NewEngineWithPolicy(cfg->Policy.DefaultAction, cfg->Policy.Rules);
    auto store = cmd::newAuthStore(*cfg, nullptr, cmd::keyCheckLimits(*cfg));
    if (!engine || !store) {
      state.SkipWithError("build failed");
      break;
    }
    // The configuration, engine and store are locals of the loop body, so destroying them counts
    // towards each pass as well.
    benchmark::DoNotOptimize(engine);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReloadBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
