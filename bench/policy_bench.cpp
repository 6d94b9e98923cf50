// Policy evaluation cost on the request path: a 1 KiB tools/call judged by 20 rules that all miss.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <vector>

#include "mcp/envelope.h"
#include "policy/engine.h"
#include "tool_call.h"

namespace {

using namespace halyx;

std::vector<config::Rule> twentyRules() {
  std::vector<config::Rule> rules;
  auto add = [&](std::string action, auto setup) {
    config::Rule r;
    r.ID = "rule-" + std::to_string(rules.size());
    r.Action = std::move(action);
    setup(r.When);
    rules.push_back(std::move(r));
  };
  for (const char* n : {"read_file", "write_file", "delete_file", "list_dir"}) {
    add("deny", [n](config::Match& m) { m.ToolName = n; });
  }
  for (const char* p : {"fs_", "git_", "db_", "admin_"}) {
    add("deny", [p](config::Match& m) { m.ToolPrefix = p; });
  }
  for (const char* g : {"fs_*", "*_admin", "db?_*", "[xyz]*"}) {
    add("deny", [g](config::Match& m) { m.ToolGlob = g; });
  }
  for (const char* re : {"shell_.*", "^exec", ".*_(drop|truncate)"}) {
    add("deny", [re](config::Match& m) { m.ToolRegex = re; });
  }
  add("deny", [](config::Match& m) { m.ToolNameIn = {"rm", "mv", "chmod", "chown"}; });
  add("deny", [](config::Match& m) { m.ToolNameIn = {"kill", "reboot"}; });
  add("deny", [](config::Match& m) { m.Method = "resources/read"; });
  add("deny", [](config::Match& m) { m.Direction = "server_to_client"; });
  add("deny", [](config::Match& m) { m.Claims.GroupsIn = {"contractors"}; });
  return rules;
}

template <bool kKnownTool>
void BM_EvaluateNoMatch(benchmark::State& state) {
  auto engine = policy::NewEngineWithPolicy("allow", twentyRules());
  if (!engine || (*engine)->rules().size() != 20) {
    state.SkipWithError(engine ? "expected 20 rules" : engine.error().message().c_str());
    return;
  }
  const std::string body = bench::ToolCall(1024);
  auto env = mcp::Parse(body);
  if (!env) {
    state.SkipWithError("parse");
    return;
  }
  const std::string tool = env->ToolName();
  boost::asio::io_context ioc;
  bool allAllowed = true;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          policy::Decision d =
              kKnownTool ? co_await (*engine)->Evaluate("ip:127.0.0.1", *env, tool, "", nullptr)
                         : co_await (*engine)->Evaluate("ip:127.0.0.1", *env, "", nullptr);
          allAllowed = allAllowed && d.RuleID.empty();
          benchmark::DoNotOptimize(d);
        }
      },
      boost::asio::detached);
  ioc.run();
  if (!allAllowed) state.SkipWithError("a rule matched");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

// The pipeline's form: the tool name was decoded once already for routing and audit.
BENCHMARK(BM_EvaluateNoMatch<true>)->Name("BM_EvaluateNoMatch/KnownTool");
// The tool name decoded from the envelope inside the evaluation.
BENCHMARK(BM_EvaluateNoMatch<false>)->Name("BM_EvaluateNoMatch/DecodeTool");

// Redaction of one body of state.range(0) bytes: an ordinary pattern, and one whose greedy
// optional tail rescans to the end of the body for every match. With state.range(1) set, bodies
// over the inline limit go to a blocking pool; the difference to the inline rows is the hand-over.
void BM_Redact(benchmark::State& state, const char* pattern, char fill) {
  config::Rule r;
  r.ID = "red";
  r.Action = "redact";
  r.When.ToolName = "*";
  r.Redact.push_back(config::RedactRule{"", pattern, "x"});
  auto engine = policy::NewEngineWithPolicy("allow", {r});
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  boost::asio::thread_pool pool(1);
  if (state.range(1) != 0) (*engine)->UseBlockingPool(&pool);
  std::string body =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"t","arguments":{"q":")";
  body.append(static_cast<size_t>(state.range(0)), fill);
  body += R"("}}})";
  auto env = mcp::Parse(body);
  if (!env) {
    state.SkipWithError("parse");
    return;
  }
  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          policy::Decision d = co_await (*engine)->Evaluate("ip:127.0.0.1", *env, "", nullptr);
          benchmark::DoNotOptimize(d);
        }
      },
      boost::asio::detached);
  ioc.run();
  pool.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_Redact, Ordinary, "[0-9]{4}-[0-9]{4}", '7')
    ->ArgsProduct({{1 << 10, 4 << 10, 16 << 10, 64 << 10}, {0, 1}});
BENCHMARK_CAPTURE(BM_Redact, GreedyTail, "a(?:.*Z)?", 'a')
    ->ArgsProduct({{1 << 10, 4 << 10, 16 << 10}, {0}});

}  // namespace

BENCHMARK_MAIN();
