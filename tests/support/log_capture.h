// Collects the process log while alive, for tests that assert what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace halyx::testsupport {

// Lines may be logged from other threads, so the sink and the readers share mu_. The sink holds a
// pointer to this object, which is why copying is deleted.
class LogCapture {
 public:
  LogCapture() {
    base::log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, while the sink's target still exists.
  ~LogCapture() { base::log::SetSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Counts lines, not occurrences: a line that holds `part` twice counts once.
  int Count(std::string_view part) const { return static_cast<int>(With(part).size()); }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    // Lines are joined as received, with no separator added.
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace halyx::testsupport
