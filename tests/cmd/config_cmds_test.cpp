/*
 * Loads the built-in starter config through the real loader and checks the resulting values and a
 * few properties of the text itself, so that a template edit which no longer parses or changes a
 * default is noticed.
 */
#include "cmd/config_cmds.h"

#include <string_view>

#include <gtest/gtest.h>

#include "config/config.h"

namespace halyx::cmd {
namespace {

TEST(StarterConfig, LoadsAndHasTheDocumentedShape) {
  std::string_view text = starterConfig();
  auto cfg = config::LoadFromString(text);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Listen, ":7332");
  // Fatal on failure, because the next line indexes the first upstream.
  ASSERT_EQ(cfg->Upstreams.size(), 1u);
  EXPECT_EQ(cfg->Upstreams[0].Name, "fs");
  EXPECT_EQ(cfg->DefaultUpstream, "fs");
  EXPECT_FALSE(cfg->Auth.Enabled);
  EXPECT_EQ(cfg->Policy.DefaultAction, "allow");
  EXPECT_EQ(cfg->Telemetry.Customer.ServiceName, "halyx");
  EXPECT_EQ(cfg->Audit.Path, "/var/log/halyx/audit.jsonl");
  EXPECT_TRUE(text.ends_with("sinks: []\n"));
  EXPECT_NE(text.find("docs/how-to/enable-default-deny.md"), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);  // single empty lines between sections
}

}  // namespace
}  // namespace halyx::cmd
