// A key-set server for token verifier tests, on 127.0.0.1 with its own thread: serves a JWKS
// document and can switch to another (key rotation), fail with a status, hang before answering,
// or answer with an oversize body. Counts the fetches it receives. Stops with the object.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "support/mock_upstream.h"

namespace halyx::testsupport {

class JWKSServer {
 public:
  explicit JWKSServer(std::string jwks = R"({"keys":[]})") { Serve(std::move(jwks)); }

  std::string URL() const { return server_.URL() + "/jwks"; }

  // Every fetch from now on gets this document.
  void Serve(std::string jwks) {
    MockReply r;
    r.body = std::move(jwks);
    server_.Always(std::move(r));
  }
  void Fail(int status = 503) {
    MockReply r;
    r.status = status;
    r.body = "{}";
    server_.Always(std::move(r));
  }
  void Hang(std::chrono::milliseconds delay, std::string jwks = R"({"keys":[]})") {
    MockReply r;
    r.head_delay = delay;
    r.body = std::move(jwks);
    server_.Always(std::move(r));
  }
  void Oversize(size_t bytes) {
    MockReply r;
    r.body = R"({"keys":[],"pad":")" + std::string(bytes, 'x') + "\"}";
    server_.Always(std::move(r));
  }

  size_t Fetches() const { return server_.RequestCount(); }

 private:
  MockUpstream server_;
};

}  // namespace halyx::testsupport
