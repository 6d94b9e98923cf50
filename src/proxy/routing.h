// Upstream routing: tool calls go to the first configured route whose conditions the tool name
// meets, every other message (and an unmatched call) to the default upstream. Routes are compiled
// once when the handler is built; a Router is immutable afterwards and safe to share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "config/config.h"
#include "mcp/envelope.h"
#include "net/mcp_endpoint.h"

namespace re2 {
class RE2;
}

namespace halyx::proxy {

// One compiled route. Empty or absent conditions do not count; a route with none matches every
// tool name.
struct routeMatcher {
  std::string upstream;
  std::string name;    // exact tool name; "*" matches any
  std::string prefix;  // byte-wise, case-sensitive
  std::string glob;
  std::optional<base::Glob> globCompiled;  // absent for a malformed glob, which matches nothing
  std::shared_ptr<const re2::RE2> regex;   // anchored to the whole name
  std::optional<std::set<std::string, std::less<>>> nameIn;
  bool invalid = false;  // tool_regex did not compile: the route never matches

  bool matches(std::string_view tool) const;
};

// Same length and order as routes. A regex that does not compile marks its route invalid instead
// of failing, since validation has refused such a configuration already.
std::vector<routeMatcher> compileRouteMatchers(const std::vector<config::Route>& routes);

// "^(?:p)$" when p has neither anchor, else the missing "^" and "$" added without grouping.
std::string anchoredPattern(std::string_view pattern);

class Router {
 public:
  // A later upstream with the same name replaces an earlier one.
  Router(const std::vector<config::Route>& routes, const std::vector<config::Upstream>& upstreams,
         std::string defaultUpstream);
  explicit Router(const config::Config& cfg);

  // Base URL for a tool name (empty when the message is not a tool call). The first matching
  // route decides even when its upstream is unknown; empty means no route. The view stays valid
  // as long as the router.
  std::string_view routeUpstream(std::string_view tool) const;
  // The base URL of the first configured route that the tool name meets (empty when that route's
  // upstream is unknown); nullopt when no route names it or the name is empty.
  std::optional<std::string_view> configuredRoute(std::string_view tool) const;
  // The base URL of a named upstream; empty when unknown.
  std::string_view upstreamURL(std::string_view upstream) const { return baseURL(upstream); }
  // The name of the upstream whose base URL `base` is, as routeUpstream and upstreamURL returned
  // it (so two names with one URL stay apart); empty when unknown.
  std::string_view upstreamNameOf(std::string_view base) const;
  // The same for a parsed message, by its tool name.
  std::string_view Route(const mcp::Envelope& env) const;
  // The name of the upstream whose base URL `base` is, as a view this router returned; empty
  // for any other view.
  std::string_view nameOf(std::string_view base) const;

 private:
  std::string_view baseURL(std::string_view upstream) const;

  std::vector<routeMatcher> routes_;
  std::map<std::string, std::string, std::less<>> upstreams_;
  std::string defaultUpstream_;
};

using net::upstreamMCPURL;

}  // namespace halyx::proxy
