// An upstream that answers from memory, for handler tests and benchmarks that need no socket:
// each reply is a status, headers and a body handed over in the given chunks (optionally ending
// in a read error), or a failure before any reply. Every request it is sent is recorded.
// Header-only so that the benchmarks can use it without the test fixtures' library.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "net/http_client.h"
#include "proxy/upstream.h"

namespace halyx::testsupport {

struct MemoryReply {
  int status = 200;
  net::Headers headers;
  std::vector<std::string> chunks;  // the body, in the pieces ReadChunk returns
  // After the chunks, reading fails with net::ErrResponseRead wrapping this text.
  std::optional<std::string> readError;
  // Instead of any reply: Send fails with this error (net::ErrRequestInvalid, say).
  std::optional<base::Error> sendError;

  // A whole reply of one chunk with its Content-Type.
  static MemoryReply Whole(std::string body, std::string contentType = "application/json") {
    MemoryReply r;
    r.headers.Set("Content-Type", std::move(contentType));
    r.chunks.push_back(std::move(body));
    return r;
  }
  // An event stream whose chunks are the given pieces.
  static MemoryReply Stream(std::vector<std::string> pieces) {
    MemoryReply r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.chunks = std::move(pieces);
    return r;
  }
};

// A reply fed from memory. Not thread-safe, as the interface says.
class MemoryResponse : public net::HttpResponse {
 public:
  explicit MemoryResponse(MemoryReply reply) : reply_(std::move(reply)) {}

  int Status() const override { return reply_.status; }
  const net::Headers& Header() const override { return reply_.headers; }
  boost::asio::awaitable<base::Result<std::string_view>> ReadChunk() override {
    if (closed_) co_return std::string_view();
    if (next_ < reply_.chunks.size()) co_return std::string_view(reply_.chunks[next_++]);
    if (reply_.readError)
      co_return base::Fail(base::Error(net::ErrResponseRead, *reply_.readError));
    co_return std::string_view();
  }
  boost::asio::awaitable<base::Result<std::string>> ReadAll(size_t limit) override {
    std::string all;
    for (; next_ < reply_.chunks.size() && !closed_; ++next_) {
      all += reply_.chunks[next_];
      if (all.size() > limit) {
        co_return base::Fail(base::Error(net::ErrResponseTooLarge, "response body too large"));
      }
    }
    if (reply_.readError)
      co_return base::Fail(base::Error(net::ErrResponseRead, *reply_.readError));
    co_return all;
  }
  void Close() override { closed_ = true; }

 private:
  MemoryReply reply_;
  size_t next_ = 0;
  bool closed_ = false;
};

// Answers each request with the next queued reply, or with the standing one once the queue is
// empty. Safe for concurrent use.
class MemoryUpstream : public proxy::Upstream {
 public:
  // The reply for every request that finds the queue empty.
  void Always(MemoryReply reply) {
    std::lock_guard lock(mu_);
    always_ = std::move(reply);
  }
  // The reply for the next request only.
  void Next(MemoryReply reply) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(reply));
  }
  // Keep no copies of requests (benchmarks).
  void DiscardRequests() {
    std::lock_guard lock(mu_);
    keep_ = false;
  }
  std::vector<net::HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  boost::asio::awaitable<base::Result<std::unique_ptr<net::HttpResponse>>> Send(
      net::HttpRequest request, boost::asio::cancellation_slot) override {
    MemoryReply reply;
    {
      std::lock_guard lock(mu_);
      ++count_;
      if (keep_) requests_.push_back(std::move(request));
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else {
        reply = always_;
      }
    }
    if (reply.sendError) co_return base::Fail(*reply.sendError);
    co_return std::make_unique<MemoryResponse>(std::move(reply));
  }

 private:
  mutable std::mutex mu_;
  MemoryReply always_ = MemoryReply::Whole(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  std::deque<MemoryReply> queue_;
  std::vector<net::HttpRequest> requests_;
  size_t count_ = 0;
  bool keep_ = true;
};

}  // namespace halyx::testsupport
