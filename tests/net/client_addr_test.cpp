/*
 * Checks how a client's address is found behind proxies, from either a PROXY protocol header or
 * X-Forwarded-For. Small builders assemble binary v2 headers, and table-driven tests feed these
 * and v1 text lines to ParseProxyHeader, which has three outcomes: an error, a request for more
 * bytes, or a parsed header with its size and source. IPRanges is tested by itself and then
 * supplies the trusted proxies for ClientFromForwardedFor.
 */
#include "net/client_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"

namespace halyx::net {
namespace {

namespace ip = boost::asio::ip;

// A v2 header as haproxy's send-proxy-v2 writes it: signature, version and command, family and
// transport, length, addresses, then any TLVs.
std::string V2(unsigned char verCmd, unsigned char famProto, const std::string& body) {
  // The explicit length is needed because the signature holds a NUL, at which a plain C-string
  // constructor would stop after four bytes.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h.push_back(static_cast<char>(verCmd));
  h.push_back(static_cast<char>(famProto));
  // The length goes out high byte first in two bytes, so a body must stay below 65536 bytes to be
  // described correctly.
  h.push_back(static_cast<char>(body.size() >> 8));
  h.push_back(static_cast<char>(body.size() & 0xFF));
  return h + body;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The last four bytes are the ports, high byte first: 0xC350 is 50000 and 0x01BB is 443. With the
// 16 fixed bytes, the 12-byte body makes a header of 28.
const std::string kV2IPv4 = V2(0x21, 0x11,
                               Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xC3, 0x50, 0x01, 0xBB}));
const std::string kV2IPv6 =
    V2(0x21, 0x21,
       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09,  // source
              0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,  // destination
              0x13, 0x88, 0x01, 0xBB}));

TEST(ProxyHeaderTest, ParsesWhatProxiesSend) {
  struct Case {
    const char* name;
    std::string in;
    size_t size;
    std::string source;
  };
  // The declared length covers the TLV too: 12 address bytes plus 5 make 17, so the whole header
  // is 33 bytes and the parser must step over the extra part.
  const std::string tlv = V2(0x21, 0x11,
                             Bytes({198, 51, 100, 4, 10, 0, 0, 1, 0x00, 0x50, 0x00, 0x50,
                                    0x04, 0x00, 0x02, 'h', 'i'}));  // with a NOOP TLV
  // The size counts the header alone, so bytes after it, such as "GET /", remain for the next
  // protocol. An empty source means the header names no usable address and the connection's own
  // peer stands.
  const Case cases[] = {
      {"v1 tcp4", "PROXY TCP4 192.0.2.7 10.0.0.1 50000 443\r\nGET /", 41, "192.0.2.7:50000"},
      {"v1 tcp6", "PROXY TCP6 2001:db8::9 2001:db8::1 5000 443\r\n", 45, "[2001:db8::9]:5000"},
      {"v1 unknown keeps the peer", "PROXY UNKNOWN\r\n", 15, ""},
      {"v1 unknown with addresses", "PROXY UNKNOWN ff::1 ff::2 1 2\r\n", 31, ""},
      {"v2 ipv4", kV2IPv4 + "GET / HTTP/1.1\r\n", 28, "192.0.2.7:50000"},
      {"v2 ipv6", kV2IPv6 + "\x16\x03\x01", 52, "[2001:db8::9]:5000"},
      {"v2 ipv4 with tlvs", tlv, 33, "198.51.100.4:80"},
      {"v2 local keeps the peer", V2(0x20, 0x00, ""), 16, ""},
      {"v2 local with addresses", V2(0x20, 0x11, std::string(12, '\1')), 28, ""},
      {"v2 unix family keeps the peer", V2(0x21, 0x31, std::string(216, '\0')), 232, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseProxyHeader(c.in);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    // The outer result tells valid from invalid, the inner one complete from incomplete; both must
    // hold before the header is read.
    ASSERT_TRUE(h->has_value());
    EXPECT_EQ((*h)->size, c.size);
    EXPECT_EQ((*h)->source, c.source);
  }
}

TEST(ProxyHeaderTest, EveryShorterPrefixAsksForMore) {
  for (const std::string& whole :
       {std::string("PROXY TCP4 192.0.2.7 10.0.0.1 50000 443\r\n"), kV2IPv4, kV2IPv6}) {
    // Starts at zero bytes and stops one short of the whole header, so a header split at any point
    // must neither fail nor be taken as complete.
    for (size_t n = 0; n < whole.size(); ++n) {
      auto h = ParseProxyHeader(std::string_view(whole).substr(0, n));
      ASSERT_TRUE(h.has_value()) << n << ": " << h.error().message();
      EXPECT_FALSE(h->has_value()) << n;
    }
  }
}

TEST(ProxyHeaderTest, RefusesAnythingElse) {
  // Input that can no longer become a header must fail rather than ask for more, even when short,
  // like "PROXI TCP4". The last case keeps just the 16 fixed bytes, so its refusal has to come
  // from the declared length, before any of the body arrives.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n",
      "\x16\x03\x01\x02\x00",  // a TLS ClientHello
      "PROXI TCP4",
      "PROXY TCP4 192.0.2.7 10.0.0.1 50000\r\n",
      "PROXY TCP4 2001:db8::1 10.0.0.1 1 2\r\n",
      "PROXY TCP6 192.0.2.7 10.0.0.1 1 2\r\n",
      "PROXY TCP4 192.0.2.7 10.0.0.1 70000 443\r\n",
      "PROXY TCP4 192.0.2.7 10.0.0.1 -1 443\r\n",
      "PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n",
      "PROXY TCP4 192.0.2.7  10.0.0.1 1 2\r\n",
      "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n",
      "PROXY " + std::string(120, 'x'),               // no line end within 107 bytes
      "PROXY TCP4 " + std::string(100, '1') + "\r\n",  // a line end too late
      V2(0x11, 0x11, std::string(12, '\0')),          // version 1 in binary form
      V2(0x22, 0x11, std::string(12, '\0')),          // unknown command
      V2(0x21, 0x11, std::string(8, '\0')),           // IPv4 addresses cut short
      V2(0x21, 0x21, std::string(20, '\0')),          // IPv6 addresses cut short
      V2(0x21, 0x11, std::string(kMaxProxyHeaderBytes, '\0')).substr(0, 16),  // oversized
  };
  for (const auto& in : cases) {
    auto h = ParseProxyHeader(in);
    EXPECT_FALSE(h.has_value()) << base::Quote(in);
  }
}

TEST(IPRangesTest, ParsesAndMatches) {
  auto r = IPRanges::Parse({"10.0.0.0/8", "192.0.2.1", "2001:db8::/32", "172.16.5.9/12"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  struct Case {
    const char* addr;
    bool in;
  };
  const Case cases[] = {
      {"10.1.2.3", true},        {"11.0.0.1", false},       {"192.0.2.1", true},
      {"192.0.2.2", false},      {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"::ffff:10.9.9.9", true}, {"172.31.255.255", true},   {"172.32.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r->Contains(ip::make_address(c.addr)), c.in) << c.addr;

  // Covers prefixes longer than the address, a missing or negative prefix, malformed addresses,
  // the empty entry and an address with a zone.
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0/8", "10.0.0.0/", "host/8",
                          "10.0.0.0/-1", "", "fe80::1%eth0/64"}) {
    auto p = IPRanges::Parse({bad});
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().message(), "invalid CIDR " + base::Quote(bad));
  }
  // A zero-length prefix matches every IPv4 address but no native IPv6 one, since the families are
  // kept apart.
  auto all = IPRanges::Parse({"0.0.0.0/0"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(ip::make_address("203.0.113.9")));
  EXPECT_FALSE(all->Contains(ip::make_address("2001:db8::1")));
}

TEST(ForwardedForTest, RightMostUntrustedHop) {
  auto trusted = *IPRanges::Parse({"10.0.0.0/8", "2001:db8:1::/48"});
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"one client", {"203.0.113.5"}, "203.0.113.5"},
      {"client then a trusted hop", {"203.0.113.5, 10.1.1.1"}, "203.0.113.5"},
      {"spoofed left part ignored", {"1.2.3.4, 203.0.113.5, 10.1.1.1"}, "203.0.113.5"},
      {"fields in order", {"1.2.3.4", "203.0.113.5,10.1.1.1", "10.2.2.2"}, "203.0.113.5"},
      {"spaces and tabs", {" 203.0.113.5 ,\t10.1.1.1 "}, "203.0.113.5"},
      {"ipv4 with port", {"203.0.113.5:4711"}, "203.0.113.5"},
      {"ipv6 bare", {"2001:db8:2::7"}, "2001:db8:2::7"},
      {"ipv6 brackets", {"[2001:db8:2::7]"}, "2001:db8:2::7"},
      {"ipv6 brackets and port", {"[2001:db8:2::7]:443, 2001:db8:1::1"}, "2001:db8:2::7"},
      {"all trusted: the left-most", {"10.3.3.3, 10.1.1.1"}, "10.3.3.3"},
      {"absent", {}, std::nullopt},
      {"empty", {""}, std::nullopt},
      {"empty hop", {"203.0.113.5,,10.1.1.1"}, std::nullopt},
      {"garbage hop", {"203.0.113.5, unknown"}, std::nullopt},
      {"garbage in another field", {"203.0.113.5", "_hidden"}, std::nullopt},
      {"bad port", {"203.0.113.5:99999"}, std::nullopt},
      {"ipv6 port without brackets", {"2001:db8::7:443x"}, std::nullopt},
      {"unclosed bracket", {"[2001:db8::7"}, std::nullopt},
      {"ipv4 in brackets", {"[203.0.113.5]"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    // Each string becomes a separate field of the same name, so the cases with several fields
    // check that they are read as one list in order.
    for (const auto& f : c.fields) h.Add("X-Forwarded-For", f);
    // An unrelated field must have no influence; in the "absent" case it is the only one present.
    h.Add("X-Other", "9.9.9.9");
    EXPECT_EQ(ClientFromForwardedFor(h, trusted), c.want);
  }
}

}  // namespace
}  // namespace halyx::net
