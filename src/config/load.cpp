// Strict decoding of the YAML node tree into Config, then defaults, expansion and validation.
//
// Decoding follows the conventions operators know from Go's YAML decoder: type mismatches, unknown
// keys of plainly decoded records and duplicate keys are collected and reported together as
// "yaml: unmarshal errors:\n  line N: ..."; the three records with their own key checks (Match,
// AuthConfig, AuditConfig) fail at once with "<context>: unknown field \"key\"".
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/time.h"
#include "config/config.h"
#include "config/yaml_tree.h"

namespace halyx::config {
namespace {

using detail::YNode;
using detail::YNodePtr;

// Full forms of the shorthands !!str, !!int and so on, which resolve compares with a node's tag.
// The two short tags it also knows are \"?\", an untagged plain scalar whose type is found from
// its text, and \"!\", which stands for a string.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// ---- Scalar resolution -------------------------------------------------------------------------

enum class Resolved { kNull, kBool, kInt, kFloat, kStr };

// Only the member that belongs to kind carries a value; the others keep their zeros. For kStr
// there is none at all: callers read the text from the node itself.
struct Scalar {
  Resolved kind = Resolved::kStr;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

// The empty text counts as null. Only these spellings match, so \"nULL\" stays a string.
bool isNullWord(std::string_view v) {
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// Deliberately narrow: yes, no, on and off are not booleans here, so they resolve as strings. Only
// boolean() accepts them, where the field is known to want a truth value.
std::optional<bool> boolWord(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// Integers as the decoder reads them: optional sign, underscores ignored, 0x/0o/0b prefixes and a
// leading 0 for octal. Out-of-range values are not integers.
std::optional<int64_t> parseInt(std::string_view in) {
  // Underscores go first, wherever they stand, so the sign and prefix tests below see the bare
  // digits: \"1_000\" is read as 1000.
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '_') s.push_back(c);
  }
  size_t p = 0;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  int base = 10;
  // At least two characters must remain, so a lone \"0\" stays decimal. With more, a 0 that no
  // letter prefix follows selects octal, and \"010\" is 8.
  if (s.size() - p >= 2 && s[p] == '0') {
    char x = s[p + 1];
    if (x == 'x' || x == 'X') {
      base = 16;
      p += 2;
    } else if (x == 'o' || x == 'O') {
      base = 8;
      p += 2;
    } else if (x == 'b' || x == 'B') {
      base = 2;
      p += 2;
    } else {
      base = 8;
      p += 1;
    }
  }
  // Catches a sign or a prefix with nothing behind it, such as \"-\" or \"0x\", as well as empty
  // text.
  if (p >= s.size()) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the smallest int64
  uint64_t v = 0;
  for (; p < s.size(); ++p) {
    char c = s[p];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so v cannot wrap. The limit is 2^63, one above the largest int64,
    // because a negative number may need that magnitude. In base 10 with v = 922337203685477580,
    // the digit 8 gives a bound of exactly v and passes, reaching 2^63; the digit 9 lowers the
    // bound by one and is refused.
    if (v > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The magnitude 2^63 has no positive int64 counterpart, so it cannot be cast and then negated
  // like the rest; its result is returned directly. Without a minus sign the same magnitude is out
  // of range.
  if (neg) {
    if (v == kLimit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(v);
  }
  if (v >= kLimit) return std::nullopt;
  return static_cast<int64_t>(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view s) {
  // One pass over the text with p as the shared position. The lambda moves p over a run of digits
  // and returns the length of the run, so 0 means that a required digit is missing.
  size_t p = 0;
  auto digits = [&] {
    size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    return p - start;
  };
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (p < s.size() && s[p] == '.') {
      ++p;
      // The count is ignored because digits after the point are optional once some stood before
      // it: \"1.\" passes, while \".\" alone fails in the branch above.
      digits();
    }
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (digits() == 0) return false;
  }
  // Anything left over disqualifies the text. \"1.5s\" stops at the s and is no float, which is
  // what leaves durations as strings for duration() to parse.
  return p == s.size();
}

// Infinity and NaN are recognised only in these dotted YAML spellings; a bare \"inf\" or \"nan\"
// ends up as a string.
std::optional<double> parseFloat(std::string_view in) {
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" ||
      in == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF")
    return -std::numeric_limits<double>::infinity();
  if (in == ".nan" || in == ".NaN" || in == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string s;
  for (char c : in) {
    if (c != '_') s.push_back(c);
  }
  // The grammar check has to come before strtod, which on its own would also take leading blanks,
  // hexadecimal floats, \"inf\" and \"nan\". More than 400 characters, counted without
  // underscores, are not treated as a number.
  if (s.empty() || s.size() > 400 || !looksLikeFloat(s)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod uses the decimal point of the current C locale and may therefore stop early; a partly
  // read number is refused instead of being returned cut short.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Finds the type of a scalar by trying null, bool, int and float in that order, with string as the
// fallback. An untagged plain scalar goes through all of them, a tagged one only through those its
// tag allows. Int comes before float because the float grammar matches \"10\" too. A value that
// does not fit its tag, such as `!!bool maybe`, is no error here: it comes back as a string and
// the field's decoder decides.
Scalar resolve(const YNode& n) {
  Scalar out;
  if (n.IsNull()) {
    out.kind = Resolved::kNull;
    return out;
  }
  const std::string& v = n.value;
  if (n.tag == "!" || n.tag == kStrTag) return out;
  bool plain = n.tag == "?";
  if (plain || n.tag == kNullTag) {
    if (isNullWord(v)) {
      out.kind = Resolved::kNull;
      return out;
    }
  }
  if (plain || n.tag == kBoolTag) {
    if (auto b = boolWord(v)) {
      out.kind = Resolved::kBool;
      out.b = *b;
      return out;
    }
  }
  if (plain || n.tag == kIntTag) {
    if (auto i = parseInt(v)) {
      out.kind = Resolved::kInt;
      out.i = *i;
      return out;
    }
  }
  // An !!int that parseInt refused gets a second try as a float, so `!!int 1e3` arrives as 1000.0
  // and integer() can accept it as a whole number.
  if (plain || n.tag == kFloatTag || n.tag == kIntTag) {
    if (auto f = parseFloat(v)) {
      out.kind = Resolved::kFloat;
      out.f = *f;
      return out;
    }
  }
  return out;
}

// Names a node's type for terror(), which is its only user; decoding decisions rest on resolve.
std::string shortTag(const YNode& n) {
  switch (n.kind) {
    case YNode::Kind::kNull:
      return "!!null";
    case YNode::Kind::kSequence:
      return "!!seq";
    case YNode::Kind::kMapping:
      return "!!map";
    case YNode::Kind::kScalar:
      break;
  }
  switch (resolve(n).kind) {
    case Resolved::kNull:
      return "!!null";
    case Resolved::kBool:
      return "!!bool";
    case Resolved::kInt:
      return "!!int";
    case Resolved::kFloat:
      return "!!float";
    case Resolved::kStr:
      break;
  }
  // resolve has no kind for timestamps, so a date in a string field is simply text. The date test
  // is made only here, to let an error message call `2024-01-02` a timestamp rather than a string.
  if (n.tag == "?" && base::ParseYAMLTimestamp(n.value).has_value()) return "!!timestamp";
  return "!!str";
}

// Tells whether a key was written at all, which the decoded record cannot show: an absent list and
// an explicit `[]` both decode to an empty vector. A mapping's items alternate key and value,
// hence the step of two and the bound on i + 1.
bool hasKey(const YNode& map, std::string_view key) {
  if (!map.IsMapping()) return false;
  for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
    if (map.items[i]->IsScalar() && map.items[i]->value == key) return true;
  }
  return false;
}

// Returns the value of the first matching key, or null when the node is no mapping or lacks the
// key. The pointer refers into the tree and is good only while the tree lives. Repeated keys are
// not noticed here; checkDuplicates reports them during decoding.
const YNode* lookup(const YNode& map, std::string_view key) {
  if (!map.IsMapping()) return nullptr;
  for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
    if (map.items[i]->IsScalar() && map.items[i]->value == key) return map.items[i + 1].get();
  }
  return nullptr;
}

// ---- The hooks' key checks ----------------------------------------------------------------------

using Keys = std::span<const std::string_view>;

// Returns an error for the first key that is not in the list. A null pointer or a node that is not
// a mapping passes on purpose: `auth: 5` is a type mismatch, which decodeStruct reports with its
// line number. A key that is itself a list or mapping never matches and is shown as an empty name.
std::optional<base::Error> rejectUnknownMappingKeys(const YNode* n, std::string_view context,
                                                    Keys allowed) {
  if (n == nullptr || !n->IsMapping()) return std::nullopt;
  for (size_t i = 0; i + 1 < n->items.size(); i += 2) {
    const YNode& k = *n->items[i];
    std::string_view key = k.IsScalar() ? std::string_view(k.value) : std::string_view();
    bool known = false;
    for (std::string_view a : allowed) {
      if (k.IsScalar() && a == key) {
        known = true;
        break;
      }
    }
    if (!known) return base::Errorf("{}: unknown field {}", context, base::Quote(key));
  }
  return std::nullopt;
}

// Checks the keys of one child record. The null test on n lets callers chain calls: decodeAuth
// passes the result of lookup for oauth, which is null when that key is absent.
std::optional<base::Error> rejectChildMappingKeys(const YNode* n, std::string_view key,
                                                  std::string_view context, Keys allowed) {
  if (n == nullptr) return std::nullopt;
  const YNode* child = lookup(*n, key);
  if (child == nullptr) return std::nullopt;
  return rejectUnknownMappingKeys(child, context, allowed);
}

// Takes the child either as a list of records or as a single record. All elements share one
// context text, such as \"auth.keys[]\", so the error names the key but not the position in the
// list.
std::optional<base::Error> rejectNestedMappingKeys(const YNode* n, std::string_view key,
                                                   std::string_view context, Keys allowed) {
  if (n == nullptr) return std::nullopt;
  const YNode* child = lookup(*n, key);
  if (child == nullptr) return std::nullopt;
  if (child->IsSequence()) {
    for (const auto& el : child->items) {
      if (auto err = rejectUnknownMappingKeys(el.get(), context, allowed)) return err;
    }
    return std::nullopt;
  }
  return rejectUnknownMappingKeys(child, context, allowed);
}

// These tables repeat the names compared in the matching decode functions and must be kept in step
// with them. A key known only to the decoder is refused before decoding starts; a key listed only
// here gets through the check and is then reported as not found in its type.
constexpr std::string_view kMatchKeys[] = {"tool_prefix",  "tool_name", "tool_glob", "tool_regex",
                                           "tool_name_in", "method",    "direction", "claims"};
constexpr std::string_view kClaimKeys[] = {"groups", "groups_in", "scopes_in", "subject_in"};
constexpr std::string_view kAuthKeys[] = {"enabled", "header", "scheme", "keys", "key_checks",
                                          "oauth"};
constexpr std::string_view kKeyChecksKeys[] = {"max_parallel", "max_memory_mb",
                                               "per_client_per_second", "per_client_burst"};
constexpr std::string_view kAuthKeyKeys[] = {"id", "hash", "scopes", "created_at", "expires_at"};
constexpr std::string_view kOAuthKeys[] = {
    "enabled",        "issuer", "audience",      "jwks_url",   "required_scopes",
    "jwks_cache_ttl", "leeway", "metadata_path", "public_url", "cimd",
    "allow_tokens_without_expiry", "allow_insecure"};
constexpr std::string_view kCIMDKeys[] = {"enabled", "timeout", "max_body_bytes", "cache_ttl"};
constexpr std::string_view kAuditKeys[] = {"path", "max_size_mb", "compress_rotated", "sinks",
                                           "max_backups", "max_age"};
// clang-format off
constexpr std::string_view kSinkKeys[] = {
    "type", "bucket", "prefix", "region", "brokers", "topic", "partition_strategy",
    "partition_key", "acks", "compression", "url", "method", "headers", "allow_insecure",
    "flush_interval", "flush_batch_lines", "flush_batch_bytes", "compress", "object_lock",
    "retention_days", "tls", "sasl", "retry"};
// clang-format on
constexpr std::string_view kSinkTLSKeys[] = {"enabled", "ca_file", "cert_file", "key_file",
                                             "skip_verify"};
constexpr std::string_view kSASLKeys[] = {"mechanism", "username_env", "password_env"};
constexpr std::string_view kRetryKeys[] = {"max_attempts", "backoff", "initial_interval",
                                           "max_interval"};

// ---- Decoder ------------------------------------------------------------------------------------

class Decoder {
 public:
  // The budget counts node visits, not bytes. An aliased subtree is charged again each time it is
  // reached, so nested aliases that would expand enormously run out of budget instead of memory.
  // For a document of 500 nodes, decode() grants 500 * 4 + 100000 = 102000 visits.
  explicit Decoder(size_t budget) : budget_(budget) {}

  // Collected type, unknown-key and duplicate-key errors, in document order.
  std::vector<std::string> terrors;
  // A hook's error, or exhausted alias budget: decoding stops.
  std::optional<base::Error> fatal;

  // Once fatal is set it stays set. decodeStruct and seq ask before each further child, and the
  // records with their own key checks ask on entry, so the recursion unwinds quickly without a
  // failure code.
  bool stopped() const { return fatal.has_value(); }

  // The lambda's result says only whether the key exists. Value decoders return true even after
  // reporting an error, so their result can be passed straight on, and false is left for the last
  // line. A key missing from the file leaves its field at the initializer given in the struct.
  void decodeConfig(const YNode& n, Config& c) {
    decodeStruct(n, "config.Config", [&](std::string_view key, const YNode& v) {
      if (key == "listen") return str(v, c.Listen);
      if (key == "tls") return decodeTLS(v, c.TLS);
      if (key == "input_rate_limit") return decodeInputRateLimit(v, c.InputRateLimit);
      if (key == "upstreams")
        return seq(v, "[]config.Upstream", c.Upstreams, &Decoder::decodeUpstream);
      if (key == "routes") return seq(v, "[]config.Route", c.Routes, &Decoder::decodeRoute);
      if (key == "default_upstream") return str(v, c.DefaultUpstream);
      if (key == "allowed_origins") return strList(v, c.AllowedOrigins);
      if (key == "auth") return decodeAuth(v, c.Auth);
      if (key == "identity") return decodeIdentity(v, c.Identity);
      if (key == "policy") return decodePolicy(v, c.Policy);
      if (key == "telemetry") return decodeTelemetry(v, c.Telemetry);
      if (key == "audit") return decodeAudit(v, c.Audit);
      if (key == "tool_search") return decodeToolSearch(v, c.ToolSearch);
      if (key == "max_sse_frame_bytes") return integer(v, c.MaxSSEFrameBytes);
      if (key == "rate_limit_store") return decodeRateLimitStore(v, c.RateLimitStore);
      if (key == "shutdown") return decodeShutdown(v, c.Shutdown);
      if (key == "server") return decodeServer(v, c.Server);
      if (key == "metrics") return decodeMetrics(v, c.Metrics);
      if (key == "log") return decodeLog(v, c.Log);
      return false;
    });
  }

 private:
  // -- generic pieces

  bool spend() {
    // An earlier fatal error is kept, since it explains the stop better than the budget does.
    // Callers that get false return at once and leave their output as it was.
    if (budget_ == 0) {
      if (!fatal) fatal = base::Error("yaml: document contains excessive aliasing");
      return false;
    }
    --budget_;
    return true;
  }

  // `detail` carries the value parser's reason where the type alone would not explain it.
  void terror(const YNode& n, std::string_view type, std::string_view detail = {}) {
    // Builds the message from the node's line, its type and, for scalars, its text. More than 10
    // bytes are cut to 7 plus dots: \"abcdefghijkl\" appears as `abcdefg...`, while a 10-byte
    // value is shown whole. Lists and mappings get no excerpt.
    std::string tag = shortTag(n);
    std::string value;
    if (n.IsScalar() || n.IsNull()) {
      if (n.value.size() > 10) {
        value = fmt::format(" `{}...`", std::string_view(n.value).substr(0, 7));
      } else {
        value = fmt::format(" `{}`", n.value);
      }
    }
    terrors.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}{}{}", n.line, tag, value,
                                  type, detail.empty() ? "" : ": ", detail));
  }

  // Reports duplicate keys of a mapping; true when there were none.
  bool checkDuplicates(const YNode& n) {
    // The views point into the nodes, which outlive this call. emplace does not replace an entry,
    // so a third occurrence is also reported against the line of the first.
    std::unordered_map<std::string_view, int> seen;
    bool ok = true;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const YNode& k = *n.items[i];
      // Keys that are lists or mappings cannot be compared as text. decodeStruct reports them
      // itself as type errors.
      if (!k.IsScalar()) continue;
      auto [it, fresh] = seen.emplace(k.value, k.line);
      if (!fresh) {
        terrors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", k.line,
                                      base::Quote(k.value), it->second));
        ok = false;
      }
    }
    return ok;
  }

  // Decodes a record field by field; `field` returns false for keys the record does not have.
  template <class F>
  bool decodeStruct(const YNode& n, std::string_view type, F&& field) {
    // One visit is charged for the record itself; its fields charge their own. A null node leaves
    // the record's defaults untouched, so it has the same effect as leaving the key out.
    if (!spend()) return true;
    if (n.IsNull()) return true;
    if (!n.IsMapping()) {
      terror(n, type);
      return true;
    }
    // With a duplicate present no field is decoded, because it is unclear which value was meant.
    // Other mistakes in the same mapping therefore show up only after the duplicate is gone.
    if (!checkDuplicates(n)) return true;
    for (size_t i = 0; i + 1 < n.items.size() && !stopped(); i += 2) {
      const YNode& k = *n.items[i];
      const YNode& v = *n.items[i + 1];
      if (!k.IsScalar()) {
        terror(k, "string");
        continue;
      }
      // An unknown key is noted and the loop goes on, so one run can list several mistakes
      // together.
      if (!field(std::string_view(k.value), v)) {
        terrors.push_back(
            fmt::format("line {}: field {} not found in type {}", k.line, k.value, type));
      }
    }
    return true;
  }

  // Decodes a list of records, calling the given member function for each element. Its result
  // carries no information and is ignored; problems show up in terrors or fatal.
  template <class T>
  bool seq(const YNode& n, std::string_view type, std::vector<T>& out,
           bool (Decoder::*elem)(const YNode&, T&)) {
    if (!spend()) return true;
    out.clear();
    if (n.IsNull()) return true;
    if (!n.IsSequence()) {
      terror(n, type);
      return true;
    }
    out.reserve(n.items.size());
    for (const auto& el : n.items) {
      if (stopped()) break;
      // The element is added before it is decoded, so one that is null or faulty still takes its
      // place with default values, and positions match the file as far as decoding got.
      out.emplace_back();
      (this->*elem)(*el, out.back());
    }
    return true;
  }

  // Takes the text as written and not the resolved value, so `name: 010` gives \"010\" and `name:
  // yes` gives \"yes\". Only null is treated apart: a plain ~ or null becomes empty, whereas
  // `!!str null` keeps its four letters.
  bool str(const YNode& n, std::string& out) {
    if (!spend()) return true;
    if (n.IsNull() || (n.IsScalar() && resolve(n).kind == Resolved::kNull)) {
      out.clear();
      return true;
    }
    if (!n.IsScalar()) {
      terror(n, "string");
      return true;
    }
    out = n.value;
    return true;
  }

  // A single value is not promoted to a list: `scopes: read` is a type error and has to be written
  // `[read]`. Null elements become empty strings rather than being dropped.
  bool strList(const YNode& n, std::vector<std::string>& out) {
    if (!spend()) return true;
    out.clear();
    if (n.IsNull()) return true;
    if (!n.IsSequence()) {
      terror(n, "[]string");
      return true;
    }
    for (const auto& el : n.items) {
      out.emplace_back();
      str(*el, out.back());
    }
    return true;
  }

  bool strMap(const YNode& n, std::map<std::string, std::string>& out) {
    if (!spend()) return true;
    out.clear();
    if (n.IsNull()) return true;
    if (!n.IsMapping()) {
      terror(n, "map[string]string");
      return true;
    }
    if (!checkDuplicates(n)) return true;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      std::string key, value;
      // Keys pass through str() like values, so a plain ~ turns into the empty key. A key that is
      // a list or mapping is reported as a type error there.
      str(*n.items[i], key);
      str(*n.items[i + 1], value);
      out[std::move(key)] = std::move(value);
    }
    return true;
  }

  bool boolean(const YNode& n, bool& out) {
    if (!spend()) return true;
    if (n.IsNull()) {
      out = false;
      return true;
    }
    if (n.IsScalar()) {
      Scalar s = resolve(n);
      if (s.kind == Resolved::kNull) {
        out = false;
        return true;
      }
      if (s.kind == Resolved::kBool) {
        out = s.b;
        return true;
      }
      // Reached by any scalar that resolves as a string, including one tagged as such. `!!str yes`
      // is therefore accepted, while `!!str true` falls through to the type error, because true is
      // recognised only by resolve.
      if (s.kind == Resolved::kStr) {
        // The YAML 1.1 words, accepted where a boolean is expected.
        const std::string& v = n.value;
        if (v == "y" || v == "Y" || v == "yes" || v == "Yes" || v == "YES" || v == "on" ||
            v == "On" || v == "ON") {
          out = true;
          return true;
        }
        if (v == "n" || v == "N" || v == "no" || v == "No" || v == "NO" || v == "off" ||
            v == "Off" || v == "OFF") {
          out = false;
          return true;
        }
      }
    }
    terror(n, "bool");
    return true;
  }

  // Keeps three states apart: null resets the field to absent, and true or false is stored. The
  // null branch charges the budget itself because it does not reach boolean(), which charges in
  // the other case, so a node costs one visit either way.
  bool optBool(const YNode& n, std::optional<bool>& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n).kind == Resolved::kNull)) {
      if (!spend()) return true;
      out.reset();
      return true;
    }
    bool b = false;
    // boolean() returns true even on failure, so an error shows only as growth of terrors, and
    // then the field is left alone. If the budget ran out instead, false is stored, but fatal is
    // set and decode() discards the whole result.
    size_t before = terrors.size();
    boolean(n, b);
    if (terrors.size() == before) out = b;
    return true;
  }

  bool integer(const YNode& n, int64_t& out) {
    if (!spend()) return true;
    if (n.IsNull()) {
      out = 0;
      return true;
    }
    if (n.IsScalar()) {
      Scalar s = resolve(n);
      switch (s.kind) {
        case Resolved::kNull:
          out = 0;
          return true;
        case Resolved::kInt:
          out = s.i;
          return true;
        case Resolved::kFloat:
          // Whole numbers written as floats ("1e3") are exact; fractions are refused rather
          // than truncated.
          if (std::isfinite(s.f) && s.f == std::trunc(s.f) && s.f >= -9.2e18 && s.f <= 9.2e18) {
            // The bounds lie just inside the int64 range of about 9.22e18, because casting a
            // double beyond that range is undefined. An integer too large for parseInt, such as
            // 10000000000000000000, arrives here as the float 1e19 and ends as a type error.
            // isfinite keeps out infinity and NaN.
            out = static_cast<int64_t>(s.f);
            return true;
          }
          break;
        default:
          break;
      }
    }
    terror(n, "int");
    return true;
  }

  // Accepts whole numbers as well, so `burst`-like values such as 5 need no decimal point.
  // Integers beyond 2^53 may be rounded by the conversion. No range is checked at this step.
  bool number(const YNode& n, double& out) {
    if (!spend()) return true;
    if (n.IsNull()) {
      out = 0;
      return true;
    }
    if (n.IsScalar()) {
      Scalar s = resolve(n);
      switch (s.kind) {
        case Resolved::kNull:
          out = 0;
          return true;
        case Resolved::kInt:
          out = static_cast<double>(s.i);
          return true;
        case Resolved::kFloat:
          out = s.f;
          return true;
        default:
          break;
      }
    }
    terror(n, "float64");
    return true;
  }

  // Durations are written with a unit; a bare number is refused.
  bool duration(const YNode& n, base::Duration& out) {
    if (!spend()) return true;
    if (n.IsNull()) {
      out = base::Duration(0);
      return true;
    }
    if (n.IsScalar()) {
      Scalar s = resolve(n);
      if (s.kind == Resolved::kNull) {
        out = base::Duration(0);
        return true;
      }
      // A value with a unit, such as `30s`, is neither an integer nor a float and so resolves as a
      // string. A bare `30`, and even `0`, resolves as an integer, skips this branch and is
      // refused.
      if (s.kind == Resolved::kStr) {
        if (auto d = base::ParseDuration(n.value)) {
          out = *d;
          return true;
        }
      }
    }
    terror(n, "time.Duration");
    return true;
  }

  // Null gives the zero time, which for expires_at means that the key never expires. `2024-01-02`
  // resolves as a string because of its dashes and is parsed here; `20240102` resolves as an
  // integer and is refused.
  bool timestamp(const YNode& n, base::Time& out) {
    if (!spend()) return true;
    if (n.IsNull()) {
      out = base::Time::Zero();
      return true;
    }
    if (n.IsScalar()) {
      Scalar s = resolve(n);
      if (s.kind == Resolved::kNull) {
        out = base::Time::Zero();
        return true;
      }
      if (s.kind == Resolved::kStr) {
        auto t = base::ParseYAMLTimestamp(n.value);
        if (t) {
          out = *t;
          return true;
        }
        // Dates beyond the representable range (years 1678 to 2262) parse but do not fit.
        terror(n, "time.Time", t.error().message());
        return true;
      }
    }
    terror(n, "time.Time");
    return true;
  }

  // A hook's decode: its errors end decoding at once, as one error.
  void hookDecode(const std::function<void()>& decode) {
    // Remembers how many errors other records had already collected, so only those added by this
    // decode are turned into the fatal one. With 2 before and 3 after, the message holds the third
    // and terrors shrinks back to 2. If a nested hook or the budget has already stopped decoding,
    // that error is left in place.
    size_t before = terrors.size();
    decode();
    if (!stopped() && terrors.size() > before) {
      std::string msg = "yaml: unmarshal errors:";
      for (size_t i = before; i < terrors.size(); ++i) msg += "\n  " + terrors[i];
      terrors.resize(before);
      fatal = base::Error(std::move(msg));
    }
  }

  // -- records decoded field by field

  bool decodeTLS(const YNode& n, TLSConfig& t) {
    return decodeStruct(n, "config.TLSConfig", [&](std::string_view key, const YNode& v) {
      if (key == "cert_file") return str(v, t.CertFile);
      if (key == "key_file") return str(v, t.KeyFile);
      if (key == "client_ca") return str(v, t.ClientCA);
      return false;
    });
  }

  bool decodeInputRateLimit(const YNode& n, InputRateLimitConfig& r) {
    return decodeStruct(n, "config.InputRateLimitConfig",
                        [&](std::string_view key, const YNode& v) {
                          if (key == "enabled") return boolean(v, r.Enabled);
                          if (key == "requests_per_second") return number(v, r.RequestsPerSecond);
                          if (key == "burst") return integer(v, r.Burst);
                          return false;
                        });
  }

  bool decodeUpstream(const YNode& n, Upstream& u) {
    return decodeStruct(n, "config.Upstream", [&](std::string_view key, const YNode& v) {
      if (key == "name") return str(v, u.Name);
      if (key == "url") return str(v, u.URL);
      return false;
    });
  }

  // Two error styles meet here: an unknown key of the route itself is collected and decoding goes
  // on, while one inside match stops everything. decodeRule behaves the same way with when.
  bool decodeRoute(const YNode& n, Route& r) {
    return decodeStruct(n, "config.Route", [&](std::string_view key, const YNode& v) {
      if (key == "match") return decodeMatch(v, r.Match);
      if (key == "upstream") return str(v, r.Upstream);
      return false;
    });
  }

  bool decodeIdentity(const YNode& n, IdentityConfig& id) {
    return decodeStruct(n, "config.IdentityConfig", [&](std::string_view key, const YNode& v) {
      if (key == "principal_claim") return str(v, id.PrincipalClaim);
      if (key == "groups_claim") return str(v, id.GroupsClaim);
      return false;
    });
  }

  bool decodePolicy(const YNode& n, PolicyConfig& p) {
    return decodeStruct(n, "config.PolicyConfig", [&](std::string_view key, const YNode& v) {
      if (key == "default_action") return str(v, p.DefaultAction);
      if (key == "rules") return seq(v, "[]config.Rule", p.Rules, &Decoder::decodeRule);
      return false;
    });
  }

  bool decodeRule(const YNode& n, Rule& r) {
    return decodeStruct(n, "config.Rule", [&](std::string_view key, const YNode& v) {
      if (key == "id") return str(v, r.ID);
      if (key == "action") return str(v, r.Action);
      if (key == "when") return decodeMatch(v, r.When);
      if (key == "redact") return seq(v, "[]config.RedactRule", r.Redact, &Decoder::decodeRedact);
      if (key == "tokens_per_second") return number(v, r.TokensPerSecond);
      if (key == "burst") return integer(v, r.Burst);
      return false;
    });
  }

  bool decodeRedact(const YNode& n, RedactRule& r) {
    return decodeStruct(n, "config.RedactRule", [&](std::string_view key, const YNode& v) {
      if (key == "jsonpath") return str(v, r.JSONPath);
      if (key == "regex") return str(v, r.Regex);
      if (key == "replacement") return str(v, r.Replacement);
      return false;
    });
  }

  bool decodeTelemetry(const YNode& n, TelemetryConfig& t) {
    return decodeStruct(n, "config.TelemetryConfig", [&](std::string_view key, const YNode& v) {
      if (key == "customer") return decodeExporter(v, t.Customer);
      if (key == "operator") return decodeExporter(v, t.Operator);
      return false;
    });
  }

  bool decodeExporter(const YNode& n, ExporterConfig& e) {
    return decodeStruct(n, "config.ExporterConfig", [&](std::string_view key, const YNode& v) {
      if (key == "enabled") return boolean(v, e.Enabled);
      if (key == "endpoint") return str(v, e.Endpoint);
      if (key == "service_name") return str(v, e.ServiceName);
      if (key == "resource_attrs") return strMap(v, e.ResourceAttrs);
      return false;
    });
  }

  bool decodeToolSearch(const YNode& n, ToolSearchConfig& t) {
    return decodeStruct(n, "config.ToolSearchConfig", [&](std::string_view key, const YNode& v) {
      if (key == "enabled") return boolean(v, t.Enabled);
      if (key == "mode") return str(v, t.Mode);
      if (key == "refresh_interval") return duration(v, t.RefreshInterval);
      if (key == "max_results") return integer(v, t.MaxResults);
      return false;
    });
  }

  bool decodeRateLimitStore(const YNode& n, RateLimitStoreConfig& r) {
    return decodeStruct(n, "config.RateLimitStoreConfig",
                        [&](std::string_view key, const YNode& v) {
                          if (key == "type") return str(v, r.Type);
                          if (key == "url") return str(v, r.URL);
                          if (key == "key_prefix") return str(v, r.KeyPrefix);
                          if (key == "operation_timeout") return duration(v, r.OperationTimeout);
                          // Absence must survive decoding, since EffectiveFailOpen reads it as
                          // true; a plain bool would turn it into false.
                          if (key == "fail_open") return optBool(v, r.FailOpen);
                          if (key == "cluster") return boolean(v, r.Cluster);
                          if (key == "cluster_nodes") return strList(v, r.ClusterNodes);
                          // This nested record is decoded in place. It still goes through
                          // decodeStruct, so it is charged to the budget, checked for duplicates
                          // and named by its own type in errors.
                          if (key == "tls") {
                            return decodeStruct(v, "config.RateLimitStoreTLS",
                                                [&](std::string_view k, const YNode& w) {
                                                  if (k == "enabled")
                                                    return boolean(w, r.TLS.Enabled);
                                                  if (k == "ca_file") return str(w, r.TLS.CAFile);
                                                  return false;
                                                });
                          }
                          return false;
                        });
  }

  bool decodeShutdown(const YNode& n, ShutdownConfig& s) {
    return decodeStruct(n, "config.ShutdownConfig", [&](std::string_view key, const YNode& v) {
      if (key == "grace") return duration(v, s.Grace);
      if (key == "drain_signal_window") return duration(v, s.DrainSignalWindow);
      return false;
    });
  }

  bool decodeServer(const YNode& n, ServerConfig& s) {
    return decodeStruct(n, "config.ServerConfig", [&](std::string_view key, const YNode& v) {
      if (key == "max_buffered_body_bytes") {
        // Set before the value is looked at, so an explicit 0 or null also counts as written.
        // Otherwise it could not be told from an absent key, which leaves the same 0 behind. The
        // per-client limit below works alike.
        s.MaxBufferedBodyBytesSet = true;
        return integer(v, s.MaxBufferedBodyBytes);
      }
      if (key == "io_threads") return integer(v, s.IOThreads);
      if (key == "trusted_proxies") return strList(v, s.TrustedProxies);
      if (key == "proxy_protocol") return boolean(v, s.ProxyProtocol);
      if (key == "max_buffered_body_bytes_per_client") {
        s.MaxBufferedBodyBytesPerClientSet = true;
        return integer(v, s.MaxBufferedBodyBytesPerClient);
      }
      return false;
    });
  }

  bool decodeMetrics(const YNode& n, MetricsConfig& m) {
    return decodeStruct(n, "config.MetricsConfig", [&](std::string_view key, const YNode& v) {
      if (key == "enabled") return optBool(v, m.Enabled);
      if (key == "listen") return str(v, m.Listen);
      if (key == "tool_labels") return boolean(v, m.ToolLabels);
      return false;
    });
  }

  bool decodeLog(const YNode& n, LogConfig& l) {
    return decodeStruct(n, "config.LogConfig", [&](std::string_view key, const YNode& v) {
      if (key == "level") return str(v, l.Level);
      if (key == "format") return str(v, l.Format);
      return false;
    });
  }

  // -- records with their own key checks

  bool decodeMatch(const YNode& n, Match& m) {
    // Null leaves the caller's record as it is but still costs a visit. After a stop there is
    // nothing left to do, and spend() keeps the existing fatal error.
    if (n.IsNull() || stopped()) {
      spend();
      return true;
    }
    // The key checks run before any field is decoded, so a misspelt key in a match is reported
    // ahead of type errors in it, and with the context the operator sees in the file.
    if (auto err = rejectUnknownMappingKeys(&n, "match", kMatchKeys)) {
      fatal = *err;
      return true;
    }
    if (auto err = rejectNestedMappingKeys(&n, "claims", "match.claims", kClaimKeys)) {
      fatal = *err;
      return true;
    }
    // Decoding fills a fresh record that then replaces the caller's whole. Even after an error the
    // assignment takes place, which does no harm because decode() returns the fatal error and
    // drops the config.
    Match out;
    hookDecode([&] {
      decodeStruct(n, "config.Match", [&](std::string_view key, const YNode& v) {
        if (key == "tool_prefix") return str(v, out.ToolPrefix);
        if (key == "tool_name") return str(v, out.ToolName);
        if (key == "tool_glob") return str(v, out.ToolGlob);
        if (key == "tool_regex") return str(v, out.ToolRegex);
        if (key == "tool_name_in") return strList(v, out.ToolNameIn);
        if (key == "method") return str(v, out.Method);
        if (key == "direction") return str(v, out.Direction);
        if (key == "claims") return decodeClaims(v, out.Claims);
        return false;
      });
    });
    // Must be read from the node: `tool_name_in: []` and a missing key leave the same empty
    // vector. The flag also takes part in comparing two matches.
    out.toolNameInSet = hasKey(n, "tool_name_in");
    m = std::move(out);
    return true;
  }

  bool decodeClaims(const YNode& n, ClaimMatch& c) {
    return decodeStruct(n, "config.ClaimMatch", [&](std::string_view key, const YNode& v) {
      if (key == "groups") return strList(v, c.Groups);
      if (key == "groups_in") return strList(v, c.GroupsIn);
      if (key == "scopes_in") return strList(v, c.ScopesIn);
      if (key == "subject_in") return strList(v, c.SubjectIn);
      return false;
    });
  }

  bool decodeAuth(const YNode& n, AuthConfig& a) {
    if (n.IsNull() || stopped()) {
      spend();
      return true;
    }
    // The braced list is evaluated in full before the loop looks at its first entry, so each check
    // has to cope with missing or mistyped parents. The order decides which error is reported:
    // auth itself, then keys, key_checks, oauth and cimd.
    for (auto err :
         {rejectUnknownMappingKeys(&n, "auth", kAuthKeys),
          rejectNestedMappingKeys(&n, "keys", "auth.keys[]", kAuthKeyKeys),
          rejectChildMappingKeys(&n, "key_checks", "auth.key_checks", kKeyChecksKeys),
          rejectChildMappingKeys(&n, "oauth", "auth.oauth", kOAuthKeys),
          rejectChildMappingKeys(lookup(n, "oauth"), "cimd", "auth.oauth.cimd", kCIMDKeys)}) {
      if (err) {
        fatal = *err;
        return true;
      }
    }
    AuthConfig out;
    hookDecode([&] {
      decodeStruct(n, "config.AuthConfig", [&](std::string_view key, const YNode& v) {
        if (key == "enabled") return boolean(v, out.Enabled);
        if (key == "header") return str(v, out.Header);
        if (key == "scheme") return str(v, out.Scheme);
        if (key == "keys") return seq(v, "[]config.AuthKey", out.Keys, &Decoder::decodeAuthKey);
        if (key == "key_checks") return decodeKeyChecks(v, out.KeyChecks);
        if (key == "oauth") return decodeOAuth(v, out.OAuth);
        return false;
      });
    });
    // Lets EffectiveScheme keep an explicit `scheme: \"\"` empty, whereas an absent key becomes
    // \"Bearer\".
    out.SchemeSet = hasKey(n, "scheme");
    a = std::move(out);
    return true;
  }

  bool decodeAuthKey(const YNode& n, AuthKey& k) {
    return decodeStruct(n, "config.AuthKey", [&](std::string_view key, const YNode& v) {
      if (key == "id") return str(v, k.ID);
      if (key == "hash") return str(v, k.Hash);
      if (key == "scopes") return strList(v, k.Scopes);
      if (key == "created_at") return timestamp(v, k.CreatedAt);
      if (key == "expires_at") return timestamp(v, k.ExpiresAt);
      return false;
    });
  }

  bool decodeKeyChecks(const YNode& n, KeyChecksConfig& k) {
    return decodeStruct(n, "config.KeyChecksConfig", [&](std::string_view key, const YNode& v) {
      if (key == "max_parallel") return integer(v, k.MaxParallel);
      if (key == "max_memory_mb") return integer(v, k.MaxMemoryMB);
      if (key == "per_client_per_second") return number(v, k.PerClientPerSecond);
      if (key == "per_client_burst") return integer(v, k.PerClientBurst);
      return false;
    });
  }

  bool decodeOAuth(const YNode& n, OAuthConfig& o) {
    return decodeStruct(n, "config.OAuthConfig", [&](std::string_view key, const YNode& v) {
      if (key == "enabled") return boolean(v, o.Enabled);
      if (key == "issuer") return str(v, o.Issuer);
      if (key == "audience") return str(v, o.Audience);
      if (key == "jwks_url") return str(v, o.JWKSURL);
      if (key == "required_scopes") return strList(v, o.RequiredScopes);
      if (key == "jwks_cache_ttl") return duration(v, o.JWKSCacheTTL);
      if (key == "leeway") return duration(v, o.Leeway);
      if (key == "allow_tokens_without_expiry") return boolean(v, o.AllowTokensWithoutExpiry);
      if (key == "metadata_path") return str(v, o.MetadataPath);
      if (key == "public_url") return str(v, o.PublicURL);
      if (key == "allow_insecure") return boolean(v, o.AllowInsecure);
      if (key == "cimd") {
        return decodeStruct(v, "config.CIMDConfig", [&](std::string_view k, const YNode& w) {
          if (k == "enabled") return boolean(w, o.CIMD.Enabled);
          if (k == "timeout") return duration(w, o.CIMD.Timeout);
          if (k == "max_body_bytes") return integer(w, o.CIMD.MaxBodyBytes);
          if (k == "cache_ttl") return duration(w, o.CIMD.CacheTTL);
          return false;
        });
      }
      return false;
    });
  }

  bool decodeAudit(const YNode& n, AuditConfig& a) {
    if (n.IsNull() || stopped()) {
      spend();
      return true;
    }
    if (auto err = rejectUnknownMappingKeys(&n, "audit", kAuditKeys)) {
      fatal = *err;
      return true;
    }
    if (auto err = rejectNestedMappingKeys(&n, "sinks", "audit.sinks[]", kSinkKeys)) {
      fatal = *err;
      return true;
    }
    // The check above covers only each sink's own keys; this loop goes one level deeper, into tls,
    // sasl and retry. A sink that is no mapping passes, since lookup finds nothing in it, and is
    // reported as a type error by decodeSink.
    if (const YNode* sinks = lookup(n, "sinks"); sinks != nullptr && sinks->IsSequence()) {
      for (const auto& sink : sinks->items) {
        for (auto err :
             {rejectChildMappingKeys(sink.get(), "tls", "audit.sinks[].tls", kSinkTLSKeys),
              rejectChildMappingKeys(sink.get(), "sasl", "audit.sinks[].sasl", kSASLKeys),
              rejectChildMappingKeys(sink.get(), "retry", "audit.sinks[].retry", kRetryKeys)}) {
          if (err) {
            fatal = *err;
            return true;
          }
        }
      }
    }
    AuditConfig out;
    hookDecode([&] {
      decodeStruct(n, "config.AuditConfig", [&](std::string_view key, const YNode& v) {
        if (key == "path") return str(v, out.Path);
        if (key == "max_size_mb") return integer(v, out.MaxSizeMB);
        if (key == "compress_rotated") return boolean(v, out.CompressRotated);
        if (key == "max_backups") return integer(v, out.MaxBackups);
        if (key == "max_age") return duration(v, out.MaxAge);
        if (key == "sinks") return seq(v, "[]config.AuditSink", out.Sinks, &Decoder::decodeSink);
        return false;
      });
    });
    // A decoded false alone could mean either an explicit false or a missing key, so presence is
    // recorded separately.
    out.CompressRotatedSet = hasKey(n, "compress_rotated");
    a = std::move(out);
    return true;
  }

  // The type of the sink is not consulted: a kafka sink with a bucket decodes without complaint,
  // and the order of keys does not matter.
  bool decodeSink(const YNode& n, AuditSink& s) {
    return decodeStruct(n, "config.AuditSink", [&](std::string_view key, const YNode& v) {
      if (key == "type") return str(v, s.Type);
      if (key == "bucket") return str(v, s.Bucket);
      if (key == "prefix") return str(v, s.Prefix);
      if (key == "region") return str(v, s.Region);
      if (key == "brokers") return strList(v, s.Brokers);
      if (key == "topic") return str(v, s.Topic);
      if (key == "partition_strategy") return str(v, s.PartitionStrategy);
      if (key == "partition_key") return str(v, s.PartitionKey);
      if (key == "acks") return str(v, s.Acks);
      if (key == "compression") return str(v, s.Compression);
      if (key == "url") return str(v, s.URL);
      if (key == "method") return str(v, s.Method);
      if (key == "headers") return strMap(v, s.Headers);
      if (key == "allow_insecure") return boolean(v, s.AllowInsecure);
      if (key == "flush_interval") return duration(v, s.FlushInterval);
      if (key == "flush_batch_lines") return integer(v, s.FlushBatchLines);
      if (key == "flush_batch_bytes") return integer(v, s.FlushBatchBytes);
      if (key == "compress") return boolean(v, s.Compress);
      if (key == "object_lock") return boolean(v, s.ObjectLock);
      if (key == "retention_days") return integer(v, s.RetentionDays);
      if (key == "tls") {
        return decodeStruct(v, "config.SinkTLSConfig", [&](std::string_view k, const YNode& w) {
          if (k == "enabled") return boolean(w, s.SinkTLS.Enabled);
          if (k == "ca_file") return str(w, s.SinkTLS.CAFile);
          if (k == "cert_file") return str(w, s.SinkTLS.CertFile);
          if (k == "key_file") return str(w, s.SinkTLS.KeyFile);
          if (k == "skip_verify") return boolean(w, s.SinkTLS.SkipVerify);
          return false;
        });
      }
      if (key == "sasl") {
        return decodeStruct(v, "config.KafkaSASLConfig", [&](std::string_view k, const YNode& w) {
          if (k == "mechanism") return str(w, s.SASL.Mechanism);
          if (k == "username_env") return str(w, s.SASL.UsernameEnv);
          if (k == "password_env") return str(w, s.SASL.PasswordEnv);
          return false;
        });
      }
      if (key == "retry") {
        return decodeStruct(v, "config.RetryConfig", [&](std::string_view k, const YNode& w) {
          if (k == "max_attempts") return integer(w, s.Retry.MaxAttempts);
          if (k == "backoff") return str(w, s.Retry.Backoff);
          if (k == "initial_interval") return duration(w, s.Retry.InitialInterval);
          if (k == "max_interval") return duration(w, s.Retry.MaxInterval);
          return false;
        });
      }
      return false;
    });
  }

  // Visits still allowed; only spend() lowers it, and it is never refilled.
  size_t budget_;
};

base::Result<Config> decode(std::string_view text) {
  auto doc = detail::ParseFirstDocument(text);
  if (!doc) return base::Fail(doc.error());
  // Without aliases every node is decoded once; aliases may repeat subtrees, but never beyond a
  // few times the document's own size.
  Decoder d(doc->node_count * 4 + 100000);
  Config c;
  d.decodeConfig(*doc->root, c);
  // A fatal error is returned alone, and errors collected before it are dropped. Otherwise the
  // collected ones are joined under a single heading, one per line. A config is handed out only
  // when there are neither.
  if (d.fatal) return base::Fail(*d.fatal);
  if (!d.terrors.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& t : d.terrors) msg += "\n  " + t;
    return base::Fail(base::Error(std::move(msg)));
  }
  return c;
}

// Works on empty values, so an explicit `\"\"` is replaced just like an absent key.
void applyIdentityDefaults(Config& c) {
  if (c.Identity.PrincipalClaim.empty()) c.Identity.PrincipalClaim = "sub";
  if (c.Identity.GroupsClaim.empty()) c.Identity.GroupsClaim = "groups";
}

}  // namespace

// The order of steps matters. Variables are expanded after parsing, so a value with colons or line
// breaks cannot change the YAML structure, and before validation, so the checks see the real URL.
// Validate also fills defaults in place, which is why c is returned only after it.
base::Result<Config> LoadFromString(std::string_view yaml) {
  auto c = decode(yaml);
  if (!c) return base::Fail(base::Wrap(c.error(), "parse yaml: %w"));
  applyIdentityDefaults(*c);
  c->RateLimitStore.URL = ExpandEnv(c->RateLimitStore.URL);
  if (auto st = c->Validate(); !st)
    return base::Fail(base::Wrap(st.error(), "validate config: %w"));
  return c;
}

base::Result<Config> Load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrap(text.error(), "read config: %w"));
  // No further wrapping: errors from here already carry their \"parse yaml: \" or \"validate
  // config: \" prefix.
  return LoadFromString(*text);
}

}  // namespace halyx::config
