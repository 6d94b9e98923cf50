// The server's request-head parser: Beast's parser with the field and framing checks the server
// applies before a handler sees a request. Its own header so that it can be driven without a
// socket; only the server's source includes it, which keeps Beast out of the package headers.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http.h"

namespace halyx::net::internal {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Calls f with every non-empty element of a comma-separated header list, blanks trimmed.
template <class F>
void ForEachListItem(std::string_view list, F&& f) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

inline bool ContainsToken(std::string_view list, std::string_view token) {
  bool found = false;
  ForEachListItem(list, [&](std::string_view item) { found = found || EqualFold(item, token); });
  return found;
}

// Every field the parser stores must fit Beast's 16-bit field offsets: past that its field storage
// throws from inside the read operation, where no coroutine can catch it. Such a field is refused
// as a header too large instead. The framing checks refuse what an intermediary could read as a
// different request boundary than ours (request smuggling).
class RequestParser final : public http::request_parser<http::buffer_body> {
 public:
  // Name or value longer than this cannot be stored.
  static constexpr size_t kMaxField = std::numeric_limits<std::uint16_t>::max() - 2;

  // At most `header_limit` bytes of request line and fields together.
  explicit RequestParser(std::uint32_t header_limit) : limit_(header_limit) {
    this->header_limit(header_limit);
  }

  // Beast applies its limit to what is still unparsed at each step and drops the fields it has
  // parsed, so a head that arrives in pieces can take almost twice the limit. Callers compare the
  // bytes the parser took for the whole head with this and refuse it as too large.
  bool HeadTooLarge(size_t head_bytes) const { return head_bytes > limit_; }

 private:
  // Stores the request line as the base parser does. Beast applies the header limit to the line
  // and to the fields each on its own; the fields get what the line left of it.
  void on_request_impl(http::verb method, beast::string_view method_str,
                       beast::string_view target, int version, beast::error_code&) override {
    get().target(target);
    if (method != http::verb::unknown) {
      get().method(method);
    } else {
      get().method_string(method_str);
    }
    get().version(version);
    const size_t line = method_str.size() + target.size() + 12;  // two blanks, "HTTP/x.y", CRLF
    header_limit(line < limit_ ? static_cast<std::uint32_t>(limit_ - line) : 0);
  }

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxField || value.size() > kMaxField) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }

  void on_header_impl(beast::error_code& ec) override {
    const auto& msg = get();
    if (msg.count(http::field::host) > 1) {
      ec = http::error::bad_field;
      return;
    }
    if (msg.count(http::field::transfer_encoding) == 0) return;
    // Only a single "chunked" coding is framing we and every front proxy agree on.
    if (msg.version() < 11 || msg.count(http::field::content_length) > 0) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    int codings = 0;
    bool chunked = false;
    for (const auto& field : msg) {
      if (field.name() != http::field::transfer_encoding) continue;
      ForEachListItem({field.value().data(), field.value().size()}, [&](std::string_view item) {
        ++codings;
        chunked = EqualFold(item, "chunked");
      });
    }
    if (codings != 1 || !chunked) ec = http::error::bad_transfer_encoding;
  }

  std::uint32_t limit_;
};

}  // namespace halyx::net::internal
