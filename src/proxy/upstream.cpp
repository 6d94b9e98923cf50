#include "proxy/upstream.h"

#include <utility>

namespace halyx::proxy {

namespace {

class clientUpstream final : public Upstream {
 public:
  explicit clientUpstream(std::shared_ptr<net::HttpClient> client) : client_(std::move(client)) {}

  // Hands the client's own awaitable back: no coroutine frame of our own per exchange.
  boost::asio::awaitable<base::Result<std::unique_ptr<net::HttpResponse>>> Send(
      net::HttpRequest request, boost::asio::cancellation_slot cancel) override {
    return client_->Do(std::move(request), cancel);
  }

 private:
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace

std::shared_ptr<Upstream> NewClientUpstream(std::shared_ptr<net::HttpClient> client) {
  return std::make_shared<clientUpstream>(std::move(client));
}

}  // namespace halyx::proxy
