// What the object-store clients share inside the package: the environment they read, small
// crypto and encoding helpers, and one HTTP exchange with a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "audit/sinks/sink.h"
#include "base/error.h"
#include "net/http_client.h"

namespace halyx::sinks {

// Reads an environment variable; empty when unset. Tests give their own.
using EnvLookup = std::function<std::string(std::string_view name)>;
EnvLookup ProcessEnv();

std::string Base64Std(std::string_view bytes);
std::string MD5(std::string_view bytes);
std::string SHA256(std::string_view bytes);
// Percent-encodes every byte but the unreserved ones (and '/' when keep_slash).
std::string URLEncode(std::string_view text, bool keep_slash);

// Sections of an INI file ("[name]" then "key = value" lines; '#' and ';' start comments).
std::map<std::string, std::map<std::string, std::string>> ParseINI(std::string_view text);

struct Reply {
  int status = 0;
  std::string body;
};
// One exchange, bounded by the deadline (and cancelled with the calling coroutine); the reply
// body is read up to 1 MiB.
boost::asio::awaitable<base::Result<Reply>> Exchange(net::HttpClient& client,
                                                     net::HttpRequest req, Deadline deadline);

}  // namespace halyx::sinks
