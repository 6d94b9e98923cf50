/*
 * Encodes, hashes and parses the small pieces of text that object-store requests are built from,
 * and runs one HTTP request through to a reply held in memory. The helpers keep no state between
 * calls. Exchange turns an absolute deadline into a request timeout, sends, then reads the body; a
 * failure in any of these steps is an error, but an HTTP error status is not, so callers must
 * check Reply::status themselves.
 */
#include "audit/sinks/cloud.h"

#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "audit/sinks/pending.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on coroutine frames

namespace halyx::sinks {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

EnvLookup ProcessEnv() {
  // The copy into a std::string supplies the terminating NUL that getenv needs and a string_view
  // does not promise. A variable set to nothing looks the same as an unset one.
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

std::string Base64Std(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes reserve 4 * 2 + 1 = 9, and the resize to the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {
std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
}  // namespace

std::string MD5(std::string_view bytes) { return digest(EVP_md5(), bytes); }
std::string SHA256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }

std::string URLEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7F gives a kHex index of 0 to 15 instead of a negative one.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::map<std::string, std::map<std::string, std::string>> ParseINI(std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(trim(line.substr(1, line.size() - 2)));
      // Makes the section exist even if no key follows it.
      out[section];
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so a value may contain more of them. A repeated key keeps its last
    // value, and keys ahead of the first header land in the section named "".
    out[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

asio::awaitable<base::Result<Reply>> Exchange(net::HttpClient& client, net::HttpRequest req,
                                              Deadline deadline) {
  // The cast rounds toward zero, so less than one millisecond left already counts as expired and
  // nothing is sent.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) co_return base::Fail(base::Error(ErrDeadlineExceeded));
  req.timeout = left;
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  Reply reply;
  auto resp = co_await client.Do(std::move(req), slot);
  if (!resp) {
    // A failure seen once the deadline has passed is reported as the deadline, with the client's
    // error kept inside it.
    if (Clock::now() >= deadline) {
      co_return base::Fail(
          base::Error(ErrDeadlineExceeded, resp.error().message(), resp.error()));
    }
    co_return base::Fail(resp.error());
  }
  reply.status = (*resp)->Status();
  auto body = co_await (*resp)->ReadAll(1 << 20);
  if (!body) co_return base::Fail(body.error());
  reply.body = std::move(*body);
  co_return reply;
}

}  // namespace halyx::sinks
