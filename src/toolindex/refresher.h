// The tool-list refresher: polls every upstream for its tools, merges them (the first upstream to
// offer a name keeps it) and publishes the merged list into the index in one step. One background
// task refreshes at once and then every interval; an upstream that fails is left alone for an
// exponentially growing back-off.
//
// A poll speaks MCP as a client would, since stateful servers refuse a tools/list outside a
// session: "initialize", "notifications/initialized", then "tools/list" page by page with the
// session header, each reply read as JSON or as an event stream, and the session ended with a
// DELETE when the server opened one. `upstream ping` and the doctor poll the same way.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "toolindex/index.h"

namespace halyx::net {
class HttpClient;
}

namespace halyx::toolindex {

// The MCP protocol revision the gateway speaks.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// A walk through tools/list pages stops after this many pages.
inline constexpr int kMaxToolPages = 100;
// Bytes read of one reply at most.
inline constexpr size_t kMaxPollReplyBytes = 4 * 1024 * 1024;
// What one upstream's list may hold: tools, bytes of one tool (name, description and schema) and
// bytes of the whole list. The refresher holds the whole index to the last of them too, so one
// upstream paging huge lists cannot fill the gateway's memory.
inline constexpr size_t kMaxToolsPerUpstream = 10000;
inline constexpr size_t kMaxToolBytes = 64 * 1024;
inline constexpr size_t kMaxIndexBytes = 32 * 1024 * 1024;

// The bytes a tool holds in the index.
size_t ToolBytes(const Tool& t);

// A reply status the poll refuses (400 or more): the code and its status line ("503 Service
// Unavailable"). Callers word it as they need.
inline const base::Sentinel ErrPollStatus{"toolindex: reply status"};

struct PollOptions {
  // The request id of the tools/list requests (raw JSON of the first page; later pages count on
  // from 2 when it is numeric).
  std::string listID = "1";
  size_t maxReplyBytes = kMaxPollReplyBytes;
  size_t maxTools = kMaxToolsPerUpstream;
  size_t maxToolBytes = kMaxToolBytes;
  size_t maxListBytes = kMaxIndexBytes;
};

struct PollResult {
  std::vector<Tool> tools;  // in the order the pages gave them; Upstream left empty
  // From just before the first tools/list request until its reply's head arrived.
  std::chrono::steady_clock::duration listLatency{};
  int status = 0;  // status of the first tools/list reply
  int pages = 0;
  // What the caps of PollOptions cut: tools over the per-tool size (left out), and whether the
  // walk stopped early at the tool count or the list size. `cut` says so in words, or is empty.
  size_t oversized = 0;
  bool truncated = false;
  std::string cut;
};

// The status line of a status code: "503 Service Unavailable" (the code alone when unknown).
std::string StatusLine(int status);

// One poll of an MCP endpoint (the URL as given, no rule applied). Errors: a failed send as the
// client reports it; ErrPollStatus wrapped as "HTTP <status line>"; "read response: %w"; "parse
// response: %w"; "JSON-RPC error %d: %s". A JSON-RPC error answering "initialize" is taken for a
// server without sessions, and the tool list is asked for without one.
boost::asio::awaitable<base::Result<PollResult>> PollTools(net::HttpClient& client,
                                                           std::string endpoint,
                                                           boost::asio::cancellation_slot cancel,
                                                           PollOptions opts);

// Every event's data in an event stream ("data:" lines joined by "\n"), in order.
std::vector<std::string> EventStreamData(std::string_view stream);

struct UpstreamSpec {
  std::string Name;
  std::string URL;  // base URL; the poll goes to its MCP endpoint
};

struct UpstreamBackoff {
  std::string Name;
  base::Time NextAttempt;
  int64_t ConsecutiveFails = 0;
  std::string LastError;
};

struct RefresherStats {
  base::Time LastRefresh;
  std::vector<std::string> LastErrors;  // empty when the latest pass had no messages
  size_t ToolCount = 0;
  int64_t Refreshes = 0;
  int64_t Errors = 0;
  int64_t Skipped = 0;
  std::vector<UpstreamBackoff> Backoffs;
};

struct RefresherOptions {
  // Shared by every poll; absent: one with a 10-second limit per exchange.
  std::shared_ptr<net::HttpClient> client;
  base::Duration failureInitialBackoff = std::chrono::seconds(30);
  base::Duration failureMaxBackoff = std::chrono::minutes(30);
  std::function<base::Time()> now;  // absent: the system clock
  // The caps of each upstream's list, and the bytes of the whole index.
  size_t maxToolsPerUpstream = kMaxToolsPerUpstream;
  size_t maxToolBytes = kMaxToolBytes;
  size_t maxIndexBytes = kMaxIndexBytes;
};

// Thread-safe: RefreshOnce is run by one task at a time; Stats from anywhere.
class Refresher : public std::enable_shared_from_this<Refresher> {
 public:
  Refresher(std::shared_ptr<Index> idx, std::vector<UpstreamSpec> upstreams,
            base::Duration interval, RefresherOptions opts = {});

  // Starts the background task on `executor`: a pass at once, then one every interval, passes
  // never overlapping. Returns the stop operation, callable from any thread, which cancels a poll
  // in progress. A second Start starts nothing and returns a stop operation that does nothing.
  std::function<void()> Start(boost::asio::any_io_executor executor);

  // One pass over every upstream. Fails only when every attempted upstream failed.
  boost::asio::awaitable<base::Status> RefreshOnce(boost::asio::cancellation_slot cancel = {});

  RefresherStats Stats() const;
  const std::shared_ptr<Index>& index() const { return idx_; }

 private:
  struct failureState {
    int64_t consecutive = 0;
    base::Time nextAttempt;
    std::string lastError;
  };
  struct task;

  // `u` is an element of upstreams_, which outlives every pass.
  boost::asio::awaitable<base::Result<PollResult>> fetchOne(
      const UpstreamSpec& u, boost::asio::cancellation_slot cancel);
  void recordFailure(const std::string& name, const std::string& err, base::Time at);
  void clearFailure(const std::string& name);

  std::shared_ptr<Index> idx_;
  std::vector<UpstreamSpec> upstreams_;
  base::Duration interval_;
  std::shared_ptr<net::HttpClient> hc_;
  base::Duration failureInitialBackoff_;
  base::Duration failureMaxBackoff_;
  std::function<base::Time()> now_;
  size_t maxToolsPerUpstream_;
  size_t maxToolBytes_;
  size_t maxIndexBytes_;

  mutable std::shared_mutex mu_;
  base::Time lastRefresh_;
  std::vector<std::string> lastErrors_;
  std::map<std::string, failureState> failures_;

  std::atomic<int64_t> refreshes_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<bool> started_{false};
};

}  // namespace halyx::toolindex
