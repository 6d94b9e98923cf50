/*
 * Checks the guard that decides which addresses outbound connections may reach. A table drives the
 * predicate through the edges of the refused IPv4 and IPv6 ranges and through IPv6 forms that
 * carry an IPv4 address; text or bytes that do not form an address are refused as well. The second
 * test covers the dial hook, which turns a refusal into an error naming the destination.
 */
#include "netsec/guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::netsec {
namespace {

TEST(Guard, Addresses) {
  struct Case {
    std::string ip;
    // True means that a connection must be blocked, so input that cannot be parsed is listed as
    // true.
    bool refused;
  };
  const std::vector<Case> cases = {
      // IPv4: every refused range by its first and last address, and its public neighbours.
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.1", false},
      {"126.255.255.255", false}, {"127.0.0.0", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.254.169.254", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"191.255.255.255", false}, {"192.0.0.0", true}, {"192.0.0.1", true}, {"192.0.0.9", true},
      {"192.0.0.255", true}, {"192.0.1.0", false}, {"192.0.2.0", true}, {"192.0.2.1", true},
      {"192.0.2.255", true}, {"192.0.3.0", false},
      {"192.88.98.255", false}, {"192.88.99.0", true}, {"192.88.99.255", true}, {"192.88.100.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
      {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.18.0.1", true}, {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.99.255", false}, {"198.51.100.0", true}, {"198.51.100.255", true}, {"198.51.101.0", false},
      {"203.0.112.255", false}, {"203.0.113.0", true}, {"203.0.113.255", true}, {"203.0.114.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true}, {"239.255.255.255", true}, {"240.0.0.0", true},
      {"240.0.0.1", true}, {"255.255.255.254", true}, {"255.255.255.255", true},
      {"8.8.8.8", false}, {"93.184.216.34", false},
      // IPv6: the ranges inside global unicast 2000::/3, its ends, and what lies outside it.
      {"::", true}, {"::1", true}, {"::2", true}, {"100::", true}, {"100::1", true},
      {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::1", true}, {"1fff:ffff:ffff:ffff::", true},
      {"2000::", false}, {"2000::1", false}, {"2001::", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
      {"2001:2::1", true}, {"2001:10::1", true}, {"2001:20::1", true}, {"2001:1ff:ffff::1", true},
      {"2001:200::", false}, {"2001:db7:ffff::1", false}, {"2001:db8::", true}, {"2001:db8::1", true},
      {"2001:db8:ffff:ffff::1", true}, {"2001:db9::", false}, {"2606:4700::1111", false},
      {"3ffe:ffff::1", false}, {"3fff::", true}, {"3fff:fff:ffff::1", true}, {"3fff:1000::", false},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"4000::", true}, {"5f00::1", true},
      {"fc00::", true}, {"fdff:ffff::1", true}, {"fe00::1", true}, {"fe80::1", true},
      {"febf:ffff::1", true}, {"fec0::1", true}, {"feff:ffff::1", true}, {"ff02::1", true},
      {"ff0e::1", true},
      // IPv4-mapped: judged as the IPv4 address.
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:192.168.1.1", true},
      {"::ffff:0.0.0.0", true}, {"::ffff:198.18.0.1", true}, {"::ffff:8.8.8.8", false},
      // IPv4-compatible (deprecated): refused whatever it carries.
      {"::127.0.0.1", true}, {"::10.0.0.1", true}, {"::8.8.8.8", true}, {"::255.255.255.255", true},
      {"::1:0:0:0", true}, {"::ffff:0:0:0", true},
      // NAT64 and 6to4 reach the IPv4 address they embed; local-use NAT64 is refused whole.
      {"64:ff9b::127.0.0.1", true}, {"64:ff9b::a00:1", true}, {"64:ff9b::c000:201", true},
      {"64:ff9b::808:808", false}, {"64:ff9b:1::a00:1", true}, {"64:ff9b:1::808:808", true},
      {"64:ff9b:0:0:0:1::808:808", true},
      {"2002:7f00:1::", true}, {"2002:a9fe:a9fe::1", true}, {"2002:c0a8:101::", true},
      {"2002:f000:1::", true}, {"2002:c612:1::", true}, {"2002:808:808::", false},
      // Teredo: refused with its whole block, whichever addresses it carries.
      {"2001:0:808:808::f7f7:f7f7", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
      // Not an address at all.
      {"", true}, {"localhost", true}, {"127.1", true}, {"1.2.3", true},
  };
  // EXPECT and not ASSERT, so one run reports every address that is judged wrongly.
  for (const auto& c : cases) EXPECT_EQ(IsDisallowedText(c.ip), c.refused) << c.ip;
  const unsigned char three[3] = {8, 8, 8};
  EXPECT_TRUE(IsDisallowed(three));
}

TEST(Guard, DialHook) {
  EXPECT_TRUE(DenyPrivateControl("93.184.216.34", 443));
  EXPECT_TRUE(DenyPrivateControl("2606:2800:220:1::", 443));
  // IPv6 addresses are bracketed before the port, and a mapped address keeps its IPv6 spelling in
  // the message although it is judged as IPv4. The hook expects an address that is already
  // resolved, so a host name gets an error of its own and is not looked up.
  const std::vector<std::pair<std::pair<std::string, unsigned short>, std::string>> refused = {
      {{"127.0.0.1", 443}, "netsec: blocked outbound dial to non-public address 127.0.0.1:443"},
      {{"::ffff:192.168.1.1", 8443},
       "netsec: blocked outbound dial to non-public address [::ffff:192.168.1.1]:8443"},
      {{"example.com", 443}, "netsec: unresolved dial host \"example.com\""},
  };
  for (const auto& [in, want] : refused) {
    auto st = DenyPrivateControl(in.first, in.second);
    // Stops the test here, because error() may be read only after a refusal.
    ASSERT_FALSE(st) << in.first;
    EXPECT_EQ(st.error().message(), want);
  }
}

}  // namespace
}  // namespace halyx::netsec
