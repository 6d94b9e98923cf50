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
#include "config/yaml_tree.h"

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
std::string SourceDir() {
  const char* env = std::getenv("HALYX_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : HALYX_TEST_SOURCE_DIR;
}

std::vector<Row> ReadRows(std::string* error) {
  std::ifstream in(SourceDir() + "/" + std::string(kPage));
  if (!in) {
    *error = "cannot read " + SourceDir() + "/" + std::string(kPage);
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

// Key paths of a YAML tree, as SchemaKeyPaths writes them.
void CollectPaths(const detail::YNode& n, const std::string& prefix, std::set<std::string>& out) {
  for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
    std::string path = prefix + n.items[i]->value;
    const detail::YNode& v = *n.items[i + 1];
    out.insert(path);
    if (v.IsMapping()) CollectPaths(v, path + ".", out);
    if (v.IsSequence()) {
      for (const auto& el : v.items) {
        if (el->IsMapping()) CollectPaths(*el, path + "[].", out);
      }
    }
  }
}

// A route's match and a rule's when are one record; routes refuse some of its keys, so the example
// may show each key under either.
std::string MatchAsOne(std::string path) {
  for (std::string_view p : {"routes[].match.", "policy.rules[].when."}) {
    if (path.starts_with(p)) return "<match>." + path.substr(p.size());
  }
  return path;
}

// The example shows every key, set or in a commented-out line ("# key: value", "#   - key: value").
TEST(ReferenceDocTest, ExampleShowsEveryKey) {
  std::ifstream in(SourceDir() + "/examples/halyx.yaml");
  ASSERT_TRUE(in) << "cannot read examples/halyx.yaml";
  std::string text, line;
  while (std::getline(in, line)) {
    size_t hash = line.find_first_not_of(' ');
    if (hash != std::string::npos && line[hash] == '#') {
      std::string rest = line.substr(hash + 1);
      if (rest.starts_with(" ")) rest.erase(0, 1);
      std::string body = rest.substr(rest.find_first_not_of(' ') == std::string::npos
                                         ? rest.size()
                                         : rest.find_first_not_of(' '));
      if (body.starts_with("- ")) body.erase(0, 2);
      size_t colon = body.find(':');
      bool key_line = colon != std::string::npos && colon > 0 &&
                      body.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz_") ==
                          std::string::npos;
      if (key_line) line = line.substr(0, hash) + rest;
    }
    text += line + "\n";
  }
  auto doc = detail::ParseFirstDocument(text);
  ASSERT_TRUE(doc) << "examples/halyx.yaml with its commented-out keys restored does not parse: "
                   << doc.error().message();
  std::set<std::string> shown, present;
  CollectPaths(*doc->root, "", present);
  for (const auto& p : present) shown.insert(MatchAsOne(p));
  for (const std::string& path : SchemaKeyPaths()) {
    if (path.ends_with(".jsonpath")) continue;  // reserved, must stay empty
    EXPECT_TRUE(shown.contains(MatchAsOne(path)))
        << "examples/halyx.yaml does not show `" << path
        << "`: set it, or add it as a commented-out line under " << Section(path);
  }
}

}  // namespace
}  // namespace halyx::config
