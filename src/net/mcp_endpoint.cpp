#include "net/mcp_endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace halyx::net {

std::string upstreamMCPURL(std::string_view base) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return std::string(base) + "/mcp";
  boost::urls::url u(*parsed);
  // Work on the encoded path so percent-escapes in the base survive exactly as written.
  std::string_view path = u.encoded_path();
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string next(path);
  next += "/mcp";
  u.set_encoded_path(next);
  return std::string(u.buffer());
}

}  // namespace halyx::net
