// An audit webhook receiver for tests: a loopback HTTP server (the mock upstream underneath) that
// records the lines of every batch it accepts, in order. It can also answer with a status of the
// test's choice, never answer, close the connection mid-request, or refuse batches for their
// content (too large, or holding a marked record), as SIEM endpoints do.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mock_upstream.h"

namespace halyx::testsupport {

class WebhookReceiver {
 public:
  enum class Mode { kAccept, kStatus, kHang, kDrop };

  WebhookReceiver() {
    upstream_.SetScript([this](const RecordedRequest& r) { return answer(r); });
  }
  std::string URL() const { return upstream_.URL() + "/audit"; }
  uint16_t Port() const { return upstream_.Port(); }

  // kStatus answers with `status`.
  void SetMode(Mode mode, int status = 500) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    status_ = status;
  }
  // A batch over `bytes` is answered 413.
  void SetMaxBody(size_t bytes) {
    std::lock_guard lock(mu_);
    maxBody_ = bytes;
  }
  // A batch holding `needle` is answered `status` (400 or 422: an invalid record).
  void RefuseContaining(std::string needle, int status) {
    std::lock_guard lock(mu_);
    needle_ = std::move(needle);
    needleStatus_ = status;
  }

  // Lines of the accepted batches, in the order they arrived.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<RecordedRequest> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  size_t RequestCount() const { return upstream_.RequestCount(); }
  bool WaitLines(size_t n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (lines_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu_);
    return lines_.size() >= n;
  }

 private:
  MockReply answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    MockReply reply;
    reply.headers = {};
    switch (mode_) {
      case Mode::kStatus:
        reply.status = status_;
        return reply;
      case Mode::kHang:
        reply.head_delay = std::chrono::hours(1);
        return reply;
      case Mode::kDrop:
        reply.drop = true;
        return reply;
      case Mode::kAccept:
        break;
    }
    if (maxBody_ > 0 && r.body.size() > maxBody_) {
      reply.status = 413;
      return reply;
    }
    if (!needle_.empty() && r.body.find(needle_) != std::string::npos) {
      reply.status = needleStatus_;
      return reply;
    }
    size_t start = 0;
    while (start < r.body.size()) {
      size_t end = r.body.find('\n', start);
      end = end == std::string::npos ? r.body.size() : end + 1;
      lines_.push_back(r.body.substr(start, end - start));
      start = end;
    }
    accepted_.push_back(r);
    reply.status = 204;
    return reply;
  }

  mutable std::mutex mu_;
  Mode mode_ = Mode::kAccept;
  int status_ = 500;
  size_t maxBody_ = 0;
  std::string needle_;
  int needleStatus_ = 400;
  std::vector<std::string> lines_;
  std::vector<RecordedRequest> accepted_;
  MockUpstream upstream_;  // last: stops before the state its script uses
};

}  // namespace halyx::testsupport
