// `tools list`, `tools search`, `upstream list` and `upstream ping`: the upstreams of a
// configuration and their tools, seen without starting the gateway.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/url_mask.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "cmd/upstream_poll.h"
#include "config/config.h"
#include "net/http_client.h"
#include "net/mcp_endpoint.h"
#include "toolindex/index.h"
#include "toolindex/refresher.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::cmd {

namespace asio = boost::asio;

namespace {

// Backs four commands that load a configuration and look at its upstreams from outside the
// gateway. The two tools commands share refreshIndexOnce, which fills a fresh index with a single
// refresher pass and returns the errors of single upstreams beside it; they then search that
// index. Ping uses no index and polls one upstream directly, while the upstream list only prints
// what the configuration holds. Network work is a coroutine that base::RunSync drives to its end,
// with a timer that cancels it at the limit. Results go out as JSON or as text, depending on
// --json.
constexpr auto kRefreshTimeout = std::chrono::seconds(10);
constexpr auto kPingTimeout = std::chrono::seconds(5);
constexpr size_t kPingReplyBytes = 1024 * 1024;
constexpr size_t kDescriptionWidth = 60;
// 57 bytes and the three dots make 60, so a cut description is no longer than the longest uncut
// one, counted before escaping.
constexpr size_t kDescriptionCut = 57;

// Cancels through `signal` once `limit` has passed; the returned timer must live until the work
// it bounds has ended.
std::shared_ptr<asio::steady_timer> armDeadline(asio::any_io_executor ex,
                                                 std::chrono::steady_clock::duration limit,
                                                 std::shared_ptr<asio::cancellation_signal> signal) {
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  // The handler owns a share of the signal because it may still be queued when the coroutine that
  // created the signal has finished.
  timer->async_wait([signal](boost::system::error_code ec) {
    // Cancelling or destroying the timer completes the wait with an error, so the signal fires
    // only when the limit has really passed.
    if (!ec) signal->emit(asio::cancellation_type::all);
  });
  return timer;
}

// Runs one refresh with a cancellation slot that the timer triggers at `limit`. The timer is held
// in the coroutine frame across the co_await, which keeps it armed for as long as the refresh
// runs. The status of RefreshOnce is returned unchanged, after a cancellation too.
asio::awaitable<base::Status> refreshWithin(std::shared_ptr<toolindex::Refresher> r,
                                            std::chrono::steady_clock::duration limit) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto ex = co_await asio::this_coro::executor;
  auto timer = armDeadline(ex, limit, signal);
  auto st = co_await r->RefreshOnce(signal->slot());
  timer->cancel();
  co_return st;
}

// What one pass leaves behind. The index is shared with the refresher that fills it. A pass can
// succeed as a whole and still have entries in upstreamErrors, which the callers show as warnings
// or under "upstream_errors".
struct refreshed {
  std::shared_ptr<toolindex::Index> index;
  std::shared_ptr<toolindex::Refresher> refresher;
  std::vector<std::string> upstreamErrors;
};

// One pass of a refresher over every configured upstream, in the foreground.
base::Result<refreshed> refreshIndexOnce(const config::Config& cfg, base::Duration timeout) {
  std::vector<toolindex::UpstreamSpec> specs;
  for (const auto& u : cfg.Upstreams) specs.push_back({u.Name, u.URL});
  refreshed out;
  out.index = std::make_shared<toolindex::Index>();
  net::HttpClientOptions co;
  // The same limit is set on the client and, through refreshWithin, on the pass as a whole, so
  // several upstreams share one budget: with 10 seconds and three upstreams, the pass is still
  // cancelled at 10 seconds.
  co.overall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  toolindex::RefresherOptions ro;
  ro.client = std::make_shared<net::HttpClient>(co);
  out.refresher = std::make_shared<toolindex::Refresher>(out.index, std::move(specs),
                                                         std::chrono::hours(1), ro);
  auto st = base::RunSync(refreshWithin(out.refresher, timeout));
  // A failed pass yields only its error and the index is dropped. After a good one, the entries of
  // LastErrors travel with the index and do not change the exit code.
  if (!st) return base::Fail(st.error());
  out.upstreamErrors = out.refresher->Stats().LastErrors;
  return out;
}

// Adds one key and its value to the object the caller has open. No errors gives null and not an
// empty array, so readers of the output must accept both a null and an array of strings.
void writeErrorsJSON(base::json::Writer& w, const std::vector<std::string>& errs) {
  w.Key("upstream_errors");
  if (errs.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : errs) w.String(e);
  w.EndArray();
}

// Writes to descriptor 2, which keeps the table or result list on standard output free of warnings
// when it is piped. The JSON branches do not call this, since their document carries the errors
// itself.
void warn(const std::vector<std::string>& errs) {
  for (const auto& e : errs) (void)base::WriteAll(2, fmt::format("warning: {}\n", e));
}

// Table cells stay on their line: tabs and line breaks in a description become blanks. What
// upstreams name and describe reaches the terminal only escaped.
std::string tableCell(std::string_view text) {
  std::string out(text);
  // Done before escaping, so that these three become plain blanks; a tab left in place would open
  // a new column in the TabWriter. Each character is replaced by itself: "a\r\nb" ends up with two
  // blanks.
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return base::TerminalText(out);
}

// Lengths are bytes of the raw text, not columns on the screen. The cut is made before escaping,
// so it cannot split an escape sequence, and at a character boundary, so it does not split a
// multibyte character either.
std::string shortDescription(std::string_view d) {
  if (d.size() <= kDescriptionWidth) return tableCell(d);
  return tableCell(toolindex::CutAtCharBoundary(d, kDescriptionCut)) + "...";
}

}  // namespace

// Polls the tools of one upstream with a client of its own and returns the endpoint, the tool
// names and the latency. The limit is applied twice, as the client's overall timeout and as a
// timer that cancels the poll.
base::Result<pingResult> pingToolsList(const std::string& baseURL,
                                       std::chrono::steady_clock::duration limit) {
  pingResult out;
  out.endpoint = net::upstreamMCPURL(baseURL);
  net::HttpClientOptions co;
  co.overall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // Lowers the two phase timeouts to the overall one where they are longer and leaves shorter ones
  // alone. With a limit of 2 s, a connect timeout of 10 s would become 2 s, and one of 1 s would
  // stay.
  co.connect_timeout = std::min(co.connect_timeout, co.overall_timeout);
  co.response_header_timeout = std::min(co.response_header_timeout, co.overall_timeout);
  net::HttpClient client(co);
  toolindex::PollOptions po;
  // The inner quotes are part of the value, which makes it a complete JSON string and not a bare
  // word.
  po.listID = R"("ping")";
  po.maxReplyBytes = kPingReplyBytes;
  // As a static function, the coroutine keeps its arguments in its own frame, whereas the captures
  // of a lambda would live in the closure and dangle once that was gone. The client comes in by
  // pointer and must outlive the poll; it does, because RunSync returns before `client` leaves
  // scope.
  struct run {
    static asio::awaitable<base::Result<toolindex::PollResult>> poll(
        net::HttpClient* c, std::string endpoint, std::chrono::steady_clock::duration limit,
        toolindex::PollOptions po) {
      auto signal = std::make_shared<asio::cancellation_signal>();
      auto ex = co_await asio::this_coro::executor;
      auto timer = armDeadline(ex, limit, signal);
      auto got = co_await toolindex::PollTools(*c, std::move(endpoint), signal->slot(),
                                               std::move(po));
      timer->cancel();
      co_return got;
    }
  };
  auto got = base::RunSync(run::poll(&client, out.endpoint, limit, po));
  if (!got) {
    if (base::Is(got.error(), toolindex::ErrPollStatus)) {
      // "HTTP 401 Unauthorized" is reported as the code alone.
      const std::string& m = got.error().message();
      // Offset 5 is just behind "HTTP ". In "HTTP 401 Unauthorized" the next blank is at 8, so
      // three characters from 5 give "401"; with no further blank, npos as the length takes the
      // rest. The message must have at least five characters, since substr throws when it starts
      // past the end.
      const size_t sp = m.find(' ', 5);
      return base::Fail("http {}", m.substr(5, sp == std::string::npos ? sp : sp - 5));
    }
    return base::Fail(got.error());
  }
  for (auto& t : got->tools) out.tools.push_back(std::move(t.Name));
  out.latency = got->listLatency;
  return out;
}

// The names declared here must match those that runToolsList looks up, with the same type for
// each.
void DeclareToolsListFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.Duration("timeout", kRefreshTimeout, "total refresh timeout");
  fs.Bool("json", false, "emit JSON");
}

int runToolsList(Args args) {
  constexpr std::string_view kPath = "tools list";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareToolsListFlags(fs);
  const std::string* path = fs.StringFlag("config");
  const base::Duration* timeout = fs.DurationFlag("timeout");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());
  auto got = refreshIndexOnce(*cfg, *timeout);
  if (!got) return reportErr(kPath, got.error());
  // The listing is a search with an empty query and a limit of 0, so what is shown and in which
  // order is decided by Search.
  const auto tools = got->index->Search("", 0);
  if (*json) {
    auto st = emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      // An index without tools gives an empty array here, unlike the errors below, which become
      // null.
      w.Key("tools").BeginArray();
      for (const auto& t : tools) toolindex::WriteToolJSON(w, t);
      w.EndArray();
      writeErrorsJSON(w, got->upstreamErrors);
      w.EndObject();
    });
    if (!st) return reportErr(kPath, st.error());
    return kExitOK;
  }
  warn(got->upstreamErrors);
  // Rows are gathered and printed with one write after Flush, because column widths depend on the
  // longest cells.
  base::TabWriter tw;
  tw.Write("NAME\tUPSTREAM\tDESCRIPTION\n");
  for (const auto& t : tools) {
    tw.Write(fmt::format("{}\t{}\t{}\n", tableCell(t.Name), tableCell(t.Upstream),
                         shortDescription(t.Description)));
  }
  if (auto st = writeStdout(tw.Flush()); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

void DeclareToolsSearchFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.Duration("timeout", kRefreshTimeout, "total refresh timeout");
  fs.Int("limit", 10, "max results");
  fs.Bool("json", false, "emit JSON");
}

// Fills an index as the listing does, then searches it for the words on the command line. Finding
// nothing is still a success: the JSON has an empty "results" array, the text a "no matches" line,
// and the exit code is kExitOK.
int runToolsSearch(Args args) {
  constexpr std::string_view kPath = "tools search";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareToolsSearchFlags(fs);
  const std::string* path = fs.StringFlag("config");
  const base::Duration* timeout = fs.DurationFlag("timeout");
  const int64_t* limit = fs.IntFlag("limit");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  // Checked ahead of loading and refreshing, so a forgotten query fails at once without contacting
  // an upstream.
  if (fs.Args().empty()) {
    return reportErr(kPath, errUsage("usage: halyx tools search [flags] <query>"));
  }
  std::string query;
  // Joins the remaining arguments with blanks, so read file and "read file" give the same query. A
  // single empty argument passes the check above and leaves the query empty.
  for (const auto& a : fs.Args()) {
    if (!query.empty()) query += ' ';
    query += a;
  }
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());
  auto got = refreshIndexOnce(*cfg, *timeout);
  if (!got) return reportErr(kPath, got.error());
  const auto results = got->index->Search(query, *limit);
  if (*json) {
    auto st = emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Key("query").String(query);
      w.Key("results").BeginArray();
      for (const auto& t : results) toolindex::WriteToolJSON(w, t);
      w.EndArray();
      writeErrorsJSON(w, got->upstreamErrors);
      w.EndObject();
    });
    if (!st) return reportErr(kPath, st.error());
    return kExitOK;
  }
  warn(got->upstreamErrors);
  std::string out;
  if (results.empty()) {
    out = fmt::format("no matches for {}\n", base::Quote(query));
  } else {
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& t = results[i];
      out += fmt::format("{}. {} ({})\n", i + 1, base::TerminalText(t.Name),
                         base::TerminalText(t.Upstream));
      // Descriptions are printed in full here, not shortened as in the table, and one that is
      // empty gets no line at all.
      if (!t.Description.empty()) {
        out += fmt::format("   {}\n", base::TerminalText(t.Description, true));
      }
    }
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

void DeclareUpstreamListFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.Bool("json", false, "emit JSON instead of a human-readable table");
}

int runUpstreamList(Args args) {
  constexpr std::string_view kPath = "upstream list";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareUpstreamListFlags(fs);
  const std::string* path = fs.StringFlag("config");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());
  if (*json) {
    auto st = emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Key("upstreams").BeginArray();
      for (const auto& u : cfg->Upstreams) {
        w.BeginObject();
        w.Key("name").String(u.Name);
        // Masked because a URL can carry credentials. The other places here that print a
        // configured URL do the same, and new output should too.
        w.Key("url").String(base::MaskURL(u.URL));
        // The default is found by comparing names, so no entry is marked when DefaultUpstream
        // matches none of them.
        w.Key("default").Bool(u.Name == cfg->DefaultUpstream);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    });
    if (!st) return reportErr(kPath, st.error());
    return kExitOK;
  }
  std::string out;
  // The text form says that the list is empty instead of printing a lone header; the JSON form
  // gives an empty array.
  if (cfg->Upstreams.empty()) {
    out = "(no upstreams configured)\n";
  } else {
    base::TabWriter tw;
    tw.Write("NAME\tURL\tDEFAULT\n");
    for (const auto& u : cfg->Upstreams) {
      tw.Write(fmt::format("{}\t{}\t{}\n", u.Name, base::MaskURL(u.URL),
                           u.Name == cfg->DefaultUpstream ? "yes" : ""));
    }
    out = tw.Flush();
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

// The flag set itself accepts a missing --name; the empty default is what lets runUpstreamPing
// detect and refuse it.
void DeclareUpstreamPingFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.String("name", "", "upstream name to ping (required)");
  fs.Duration("timeout", kPingTimeout, "per-request timeout");
  fs.Bool("json", false, "emit JSON");
}

// Finds the upstream by name, pings it and reports. A failed ping returns kExitFailure and, with
// --json, still writes a document with "ok" false. Errors in usage, configuration or name go
// through reportErr whether or not --json is given.
int runUpstreamPing(Args args) {
  constexpr std::string_view kPath = "upstream ping";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareUpstreamPingFlags(fs);
  const std::string* path = fs.StringFlag("config");
  const std::string* name = fs.StringFlag("name");
  const base::Duration* timeout = fs.DurationFlag("timeout");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  if (name->empty()) return reportErr(kPath, errUsage("--name is required"));
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());
  const config::Upstream* up = nullptr;
  for (const auto& u : cfg->Upstreams) {
    // The loop runs to the end, so the last of several equal names would win. The pointer refers
    // into cfg->Upstreams and is valid only while `cfg` lives and that list is unchanged.
    if (u.Name == *name) up = &u;
  }
  // An entry without a URL is reported like a missing one, as there is nothing to contact.
  if (up == nullptr || up->URL.empty()) {
    return reportErr(kPath, base::Error(fmt::format(
                                "no upstream named {} (run `halyx upstream list`)",
                                base::Quote(*name))));
  }
  auto got = pingToolsList(up->URL, *timeout);
  if (!got) {
    if (*json) {
      (void)emitJSON([&](base::json::Writer& w) {
        w.BeginObject();
        w.Key("error").String(got.error().message());
        w.Key("name").String(*name);
        w.Key("ok").Bool(false);
        w.Key("url").String(base::MaskURL(up->URL));
        w.EndObject();
      });
    } else {
      (void)base::WriteAll(2, fmt::format("halyx upstream ping: {}: {}\n", base::MaskURL(up->URL),
                                          got.error().message()));
    }
    return kExitFailure;
  }
  // At most five names are shown, while the count reported is the full one: 12 tools give 5 names
  // and a count of 12, and 3 tools give 3 names.
  const size_t sample = std::min<size_t>(got->tools.size(), 5);
  if (*json) {
    auto st = emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      // The cast truncates, so a reply within 0.9 ms is reported as 0.
      w.Key("latency_ms").Int(
          std::chrono::duration_cast<std::chrono::milliseconds>(got->latency).count());
      w.Key("name").String(*name);
      w.Key("ok").Bool(true);
      w.Key("sample_tools").BeginArray();
      for (size_t i = 0; i < sample; ++i) w.String(got->tools[i]);
      w.EndArray();
      w.Key("tools_count").Int(static_cast<int64_t>(got->tools.size()));
      w.Key("url").String(base::MaskURL(up->URL));
      w.EndObject();
    });
    if (!st) return reportErr(kPath, st.error());
    return kExitOK;
  }
  std::string out = fmt::format("ok: {} ({}) \u2014 {} tools in {}\n", *name, base::MaskURL(up->URL),
                                got->tools.size(),
                                base::FormatDuration(std::chrono::duration_cast<base::Duration>(
                                    got->latency)));
  // An upstream that offers no tools still counts as ok; only the heading and the names are left
  // out.
  if (sample > 0) {
    out += "first tools:\n";
    for (size_t i = 0; i < sample; ++i) {
      out += fmt::format("  - {}\n", base::TerminalText(got->tools[i]));
    }
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

}  // namespace halyx::cmd
