/*
 * Exercises file creation, bounded reading and errno wording against the real file system, then
 * random bytes, hex encoding and comparison. The file tests run in a fresh temporary directory
 * that the fixture creates and removes, under a fixed umask so that file modes are predictable.
 * Failures are checked by their full message, which names the operation, the path and the reason.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/random.h"

namespace halyx::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/halyx-base-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The umask belongs to the whole process, so the old one is kept for TearDown. 022 clears only
    // write bits of group and others, which leaves both 0600 and 0644 unchanged.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, CreateExclusiveHonoursModeAndRefusesExisting) {
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    // The mode prints in decimal, giving f384 and f420, so the second round does not run into the
    // first round's file.
    std::string path = dir_ + "/f" + std::to_string(mode);
    ASSERT_TRUE(CreateExclusive(path, "12345\n", mode).has_value());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    auto content = ReadFile(path);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, "12345\n");

    // The second create must fail and also leave the first content in place, which the read below
    // confirms.
    auto again = CreateExclusive(path, "other", mode);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "open " + path + ": file exists");
    EXPECT_EQ(*ReadFile(path), "12345\n");
  }
  auto missing_dir = CreateExclusive(dir_ + "/nope/x", "", 0644);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message(), "open " + dir_ + "/nope/x: no such file or directory");
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/absent: no such file or directory");
  // Linux lets a directory be opened for reading, so the error is reported under read and not
  // under open.
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");

  std::string big(200000, 'x');
  ASSERT_TRUE(CreateExclusive(dir_ + "/big", big, 0600).has_value());
  EXPECT_EQ(ReadFile(dir_ + "/big").value(), big);
}

// A FIFO (no writer: opening it for reading would wait), a device that never ends and a file over
// the cap are refused without waiting and without reading them into memory.
TEST_F(FilesTest, ReadFileRefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = ReadFile(fifo);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + fifo + ": not a regular file");

  got = ReadFile("/dev/zero");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read /dev/zero: not a regular file");

  const std::string over = dir_ + "/over";
  // One byte over the default cap is refused. The same file is returned whole when the caller
  // passes its exact size as the cap, so the limit itself is still allowed.
  ASSERT_TRUE(CreateExclusive(over, std::string(kMaxReadFileBytes + 1, 'x'), 0600).has_value());
  got = ReadFile(over);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + over + ": file larger than 4194304 bytes");
  EXPECT_EQ(ReadFile(over, kMaxReadFileBytes + 1).value().size(), kMaxReadFileBytes + 1);
}

TEST(ErrnoText, GoWording) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  // The exact words for this code are left open; they must only exist and start in lower case like
  // the others.
  std::string other = ErrnoText(EXDEV);
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(other[0] >= 'a' && other[0] <= 'z') << other;
}

TEST(Random, BytesHexAndCompare) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws are equal with a chance of 2^-256, so a match means the
  // generator repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace halyx::base
