// Shared helpers of the audit tests: a scratch directory, captured operational log lines, file
// reading and gzip decoding.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace halyx::audit::testing {

// Owns one fresh directory for the length of a test: the constructor makes it and the destructor
// deletes it with all its contents. Keep a single object per directory, since a copy would hold
// the same path and whichever was destroyed first would delete it for both.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-audit-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of tmpl,
    // and tmpl holds the real path afterwards.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal through ec, so no filesystem_error leaves
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using halyx::testsupport::LogCapture;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileWithMode(const std::string& path, std::string_view data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file-type bits: a regular file's 0100600 comes back as 0600.
  return st.st_mode & 07777;
}

inline bool IsLowerHex32(std::string_view s) {
  return s.size() == 32 &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Decodes a whole gzip member; fails the test on a malformed stream.
inline std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 asks for the largest window, and adding 16 makes zlib accept a gzip wrapper and nothing
  // else.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Each round offers the whole 16384-byte buffer again and appends what was filled. Truncated
    // input ends the loop too, with a code other than Z_STREAM_END, which the check below reports.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

// Names in dir, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator gives no particular order, so sorting is what lets callers compare whole
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halyx::audit::testing
