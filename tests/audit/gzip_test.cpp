/*
 * Runs GzipFile on a file in a scratch directory and inspects what is left on disk and in the
 * captured log. Success means the plain file is gone and a .gz with the same mode decodes to the
 * same bytes; failure means one error line.
 */
#include "audit/gzip.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "audit/audit_testing.h"

namespace halyx::audit {
namespace {

using testing::Exists;
using testing::ReadAll;

class GzipTest : public ::testing::Test {
 protected:
  // dir_ has to be declared before name_, whose initialiser builds its path from it.
  testing::ScratchDir dir_;
  testing::LogCapture log_;
  std::string name_ = dir_ / "audit.jsonl.1797298848000000000";
};

TEST_F(GzipTest, ReplacesTheFileWithItsCompressedCopy) {
  // The fixed seed gives the same 300000 bytes on each run, and noise hardly compresses, so the
  // output is long as well.
  std::mt19937 rng(7);
  std::string noisy(300000, '\0');
  for (auto& ch : noisy) ch = static_cast<char>(rng());
  for (const std::string& content : {std::string(), std::string("{\"a\":1}\n"), noisy}) {
    testing::WriteFileWithMode(name_, content, 0600);
    std::filesystem::remove(name_ + ".gz");
    GzipFile(name_);
    EXPECT_FALSE(Exists(name_));
    EXPECT_EQ(testing::ModeOf(name_ + ".gz"), 0600u);
    EXPECT_EQ(testing::Gunzip(ReadAll(name_ + ".gz")), content);
  }
  EXPECT_EQ(log_.All(), "");
}

TEST_F(GzipTest, FailuresAreLoggedAndKeepThePlainFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;
    std::string message;
    bool plain_kept;
  };
  // A directory can be opened but not read as a file, which is how the last case gets past the
  // open and fails in the copy.
  const Case cases[] = {
      {"missing source", [](const std::string&) {}, "ERROR audit gzip open", false},
      {"directory at the .gz name",
       [](const std::string& n) {
         testing::WriteFileWithMode(n, "line\n", 0600);
         std::filesystem::create_directory(n + ".gz");
       },
       "ERROR audit gzip create", true},
      {"unreadable source",
       [](const std::string& n) { std::filesystem::create_directory(n); },
       "ERROR audit gzip copy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(name_);
    std::filesystem::remove_all(name_ + ".gz");
    c.arrange(name_);
    // The capture spans all the cases, so the total is compared with its value before the call;
    // each case's own message differs and is therefore expected once.
    int before = log_.Count("ERROR audit gzip");
    GzipFile(name_);
    EXPECT_EQ(log_.Count(c.message), 1);
    EXPECT_EQ(log_.Count("ERROR audit gzip"), before + 1);
    EXPECT_EQ(Exists(name_), c.plain_kept);
  }
}

}  // namespace
}  // namespace halyx::audit
