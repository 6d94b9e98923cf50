// docs/configuration.md against the code: every key the configuration knows has a row there, every
// row names a key the loader accepts with the documented type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/render.h"

#ifndef HALYX_TEST_SOURCE_DIR
#define HALYX_TEST_SOURCE_DIR "."
#endif

namespace halyx::config {
namespace {

constexpr std::string_view kPage = "docs/configuration.md";

struct Row {
  std::string path;
  std::string type;
  int line = 0;
};

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// Table rows whose first cell is one key path in backticks: | `audit.sinks[].url` | string | ...
std::vector<Row> ReadRows(std::string* error) {
  const char* env = std::getenv("HALYX_SOURCE_DIR");
  std::string root = env != nullptr && *env != '\0' ? env : HALYX_TEST_SOURCE_DIR;
  std::ifstream in(root + "/" + std::string(kPage));
  if (!in) {
    *error = "cannot read " + root + "/" + std::string(kPage);
    return {};
  }
  std::vector<Row> rows;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line.substr(1));
    for (std::string cell; std::getline(ss, cell, '|');) cells.push_back(Trim(cell));
    if (cells.size() < 2 || cells[0].size() < 3 || cells[0].back() != '`') continue;
    std::string path = cells[0].substr(1, cells[0].size() - 2);
    if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.[]") != std::string::npos)
      continue;
    rows.push_back({path, cells[1], n});
  }
  return rows;
}

// The parent whose table a new key belongs in: "audit.sinks[].tls.ca_file" -> "audit.sinks[].tls".
std::string Section(const std::string& path) {
  size_t dot = path.rfind('.');
  return dot == std::string::npos ? "top-level keys" : "`" + path.substr(0, dot) + "`";
}

// A value of the documented type in YAML flow syntax; empty for a type the page should not use.
std::string ValueFor(const std::string& type) {
  static const std::map<std::string, std::string, std::less<>> kValues = {
      {"string", "\"x\""},          {"boolean", "true"},
      {"integer", "1"},             {"number", "1.5"},
      {"duration", "1s"},           {"timestamp", "2026-01-02T03:04:05Z"},
      {"list of strings", "[\"x\"]"}, {"map of strings", "{k: \"v\"}"},
  };
  std::string word = type.substr(0, type.find(','));
  auto it = kValues.find(Trim(word));
  return it == kValues.end() ? std::string() : it->second;
}

// {audit: {sinks: [{tls: {ca_file: "x"}}]}} for "audit.sinks[].tls.ca_file".
std::string DocumentFor(const std::string& path, const std::string& value) {
  std::string open, close;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool list = key.size() > 2 && key.ends_with("[]");
    if (list) key.resize(key.size() - 2);
    open += "{" + key + ": ";
    if (dot == std::string::npos) {
      open += value;
      close.insert(0, "}");
      break;
    }
    if (list) {
      open += "[";
      close.insert(0, "]}");
    } else {
      close.insert(0, "}");
    }
    start = dot + 1;
  }
  return open + close;
}

TEST(ReferenceDocTest, ListsExactlyTheKeysOfTheSchema) {
  std::string error;
  std::vector<Row> rows = ReadRows(&error);
  ASSERT_EQ(error, "");
  std::set<std::string> documented;
  for (const Row& r : rows) {
    EXPECT_TRUE(documented.insert(r.path).second)
        << kPage << ":" << r.line << ": `" << r.path << "` has two rows";
  }
  std::vector<std::string> known = SchemaKeyPaths();
  ASSERT_FALSE(known.empty());
  for (const std::string& path : known) {
    EXPECT_TRUE(documented.contains(path))
        << kPage << " has no row for `" << path << "`, a key the configuration accepts: add it "
        << "to the table of " << Section(path);
  }
  std::set<std::string> schema(known.begin(), known.end());
  for (const Row& r : rows) {
    EXPECT_TRUE(schema.contains(r.path))
        << kPage << ":" << r.line << ": `" << r.path
        << "` is documented but the configuration has no such key (renamed or removed?)";
  }
}

// Each row as a file of its own: the key must decode with a value of its documented type (a
// validation error is fine, a decoding error is not).
TEST(ReferenceDocTest, EveryDocumentedKeyLoadsWithItsType) {
  std::string error;
  std::vector<Row> rows = ReadRows(&error);
  ASSERT_EQ(error, "");
  ASSERT_FALSE(rows.empty());
  for (const Row& r : rows) {
    std::string value = ValueFor(r.type);
    if (value.empty()) {
      ADD_FAILURE() << kPage << ":" << r.line << ": `" << r.path << "` has type \"" << r.type
                    << "\"; use string, boolean, integer, number, duration, timestamp, "
                    << "list of strings or map of strings";
      continue;
    }
    std::string doc = DocumentFor(r.path, value);
    auto loaded = LoadFromString(doc);
    if (!loaded) {
      EXPECT_FALSE(loaded.error().message().starts_with("parse yaml: "))
          << kPage << ":" << r.line << ": `" << r.path << "` (" << r.type
          << ") does not load: " << loaded.error().message() << "\n  document: " << doc;
    }
  }
}

}  // namespace
}  // namespace halyx::config
