/*
 * Reduces Origin and Host values to one canonical text, so that callers can compare them as
 * strings, and recognises loopback hosts. NormalizeOrigin and HostOfHostHeader share the same
 * path: split host from port, validate both, then lower the case. IsLoopbackHost compares with
 * lower-case names and looks at brackets, so it relies on the form HostOfHostHeader returns.
 */
#include "net/origin.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace halyx::net {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host[:port]" (IPv6 in brackets). The port is empty when absent.
bool SplitHostPort(std::string_view in, std::string_view& host, std::string_view& port) {
  if (in.empty()) return false;
  if (in.front() == '[') {
    const size_t end = in.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    // The brackets stay with the host: "[::1]:8080" gives "[::1]" and "8080".
    host = in.substr(0, end + 1);
    std::string_view rest = in.substr(end + 1);
    if (rest.empty()) {
      port = {};
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  const size_t colon = in.find(':');
  if (colon == std::string_view::npos) {
    host = in;
    port = {};
  } else {
    host = in.substr(0, colon);
    port = in.substr(colon + 1);
    // A second colon means an unbracketed IPv6 address such as "::1", where host and port cannot
    // be told apart.
    if (port.find(':') != std::string_view::npos) return false;
  }
  // Refusing an empty host (":80") also lets ValidHost read the first character unchecked.
  return !host.empty();
}

// Five digits at most keeps the value far from overflow; "80a" fails because parsing stops before
// the end, and 65536 by range.
bool ValidPort(std::string_view port, unsigned& out) {
  if (port.empty() || port.size() > 5) return false;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out);
  return ec == std::errc() && p == port.data() + port.size() && out <= 65535;
}

// Letters, digits, "-", "." and "_" for names; bracketed literals must parse as IPv6.
bool ValidHost(std::string_view host) {
  if (host.front() == '[') {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec;
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> NormalizeOrigin(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  // Even a lone trailing "/" is refused, as an origin has no path.
  if (rest.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  if (!SplitHostPort(rest, host, port) || !ValidHost(host)) return std::nullopt;
  std::string out = scheme + "://" + Lower(host);
  // The host is a prefix of rest, so extra length tells "a.com:" from "a.com", although the port
  // is empty in both; the first is refused.
  if (rest.size() > host.size()) {  // a ":" was given
    unsigned n = 0;
    if (!ValidPort(port, n)) return std::nullopt;
    const unsigned fallback = scheme == "https" ? 443 : 80;
    if (n != fallback) out += ":" + std::to_string(n);
  }
  return out;
}

std::optional<std::string> HostOfHostHeader(std::string_view host_header) {
  std::string_view host, port;
  if (!SplitHostPort(host_header, host, port) || !ValidHost(host)) return std::nullopt;
  unsigned n = 0;
  // The number itself is not used; the port is parsed only to refuse a malformed value.
  if (host_header.size() > host.size() && !ValidPort(port, n)) return std::nullopt;
  return Lower(host);
}

bool IsLoopbackHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);  // a fully qualified name
  // The leading dot keeps "notlocalhost" from matching.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  std::string literal(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    literal = std::string(host.substr(1, host.size() - 2));
  }
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(literal, ec);
  // Ordinary names end here, and so does a host left empty by the dot removal, which makes the
  // front() calls below valid.
  if (ec) return false;
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    }
    // Only a bracketed literal is IPv6 in a Host header.
    return host.front() == '[' && v6.is_loopback();
  }
  return host.front() != '[' && addr.to_v4().is_loopback();
}

}  // namespace halyx::net
