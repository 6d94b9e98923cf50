// Polls a condition that another thread makes true, for tests of asynchronous behaviour.
#pragma once

#include <chrono>
#include <thread>

namespace halyx::testsupport {

// True as soon as f() holds; false when it still does not after `limit`.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace halyx::testsupport
