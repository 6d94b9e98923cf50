// How the handler reaches an upstream: one exchange per forwarded message. The gateway sends over
// the process's shared net::HttpClient; tests and benchmarks can answer from memory instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "base/error.h"
#include "net/http_client.h"

namespace halyx::proxy {

// Safe for concurrent use by every request task.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // Sends the request and returns once the reply's head has arrived. Errors as
  // net::HttpClient::Do reports them: net::ErrRequestInvalid for a request that cannot be sent,
  // anything else when no reply arrived. `cancel`, when connected, ends the exchange at any
  // point, reading of the body included.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<net::HttpResponse>>> Send(
      net::HttpRequest request, boost::asio::cancellation_slot cancel) = 0;
};

// Sends through `client`, which the returned object keeps alive.
std::shared_ptr<Upstream> NewClientUpstream(std::shared_ptr<net::HttpClient> client);

}  // namespace halyx::proxy
