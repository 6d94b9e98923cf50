#include "netsec/guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::netsec {
namespace {

TEST(Guard, Addresses) {
  struct Case {
    std::string ip;
    bool refused;
  };
  const std::vector<Case> cases = {
      // IPv4: every refused range with its edges, and its public neighbours.
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.1", false},
      {"126.255.255.255", false}, {"127.0.0.0", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.254.169.254", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true}, {"239.255.255.255", true}, {"240.0.0.1", false},
      {"255.255.255.254", false}, {"255.255.255.255", true},
      {"8.8.8.8", false}, {"192.0.2.10", false}, {"203.0.113.7", false},
      // IPv6.
      {"::", true}, {"::1", true}, {"::2", false}, {"fc00::", true}, {"fdff:ffff::1", true},
      {"fe00::1", false}, {"fe80::1", true}, {"febf:ffff::1", true}, {"fec0::1", false},
      {"ff02::1", true}, {"ff0e::1", true}, {"2001:db8::1", false}, {"2606:4700::1111", false},
      // IPv4-mapped: judged as the IPv4 address.
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:192.168.1.1", true},
      {"::ffff:0.0.0.0", true}, {"::ffff:8.8.8.8", false},
      // NAT64 and 6to4 reach the IPv4 address they embed.
      {"64:ff9b::127.0.0.1", true}, {"64:ff9b::a00:1", true}, {"64:ff9b::808:808", false},
      {"64:ff9b:1::a00:1", false},
      {"2002:7f00:1::", true}, {"2002:a9fe:a9fe::1", true}, {"2002:c0a8:101::", true},
      {"2002:808:808::", false},
      // Not an address at all.
      {"", true}, {"localhost", true}, {"127.1", true}, {"1.2.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDisallowedText(c.ip), c.refused) << c.ip;
  const unsigned char three[3] = {8, 8, 8};
  EXPECT_TRUE(IsDisallowed(three));
}

TEST(Guard, DialHook) {
  EXPECT_TRUE(DenyPrivateControl("93.184.216.34", 443));
  EXPECT_TRUE(DenyPrivateControl("2606:2800:220:1::", 443));
  const std::vector<std::pair<std::pair<std::string, unsigned short>, std::string>> refused = {
      {{"127.0.0.1", 443}, "netsec: blocked outbound dial to non-public address 127.0.0.1:443"},
      {{"::ffff:192.168.1.1", 8443},
       "netsec: blocked outbound dial to non-public address [::ffff:192.168.1.1]:8443"},
      {{"example.com", 443}, "netsec: unresolved dial host \"example.com\""},
  };
  for (const auto& [in, want] : refused) {
    auto st = DenyPrivateControl(in.first, in.second);
    ASSERT_FALSE(st) << in.first;
    EXPECT_EQ(st.error().message(), want);
  }
}

}  // namespace
}  // namespace halyx::netsec
