/*
 * Compiles the configured routes into matchers and picks an upstream's base URL for a tool: the
 * first matching route in configured order wins, then the default upstream. The URLs handed out
 * are views into the router's own map, so they must not outlive it, and an empty view means that
 * no upstream was found. Finding a name from a URL relies on those same views.
 */
#include "proxy/routing.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "policy/regex.h"

namespace halyx::proxy {

// All conditions that are set must hold, and a matcher with none set takes every tool. With prefix
// "db_" and the name list {"db_read"}, "db_write" passes the prefix test and fails the list.
bool routeMatcher::matches(std::string_view tool) const {
  if (invalid) return false;
  if (!name.empty() && name != "*" && tool != name) return false;
  if (!prefix.empty() && !tool.starts_with(prefix)) return false;
  if (!glob.empty() && !(globCompiled && globCompiled->Match(tool))) return false;
  // PartialMatch keeps a top-level alternation as written: "^a|b$" is a prefix or a suffix test.
  if (regex && !re2::RE2::PartialMatch(re2::StringPiece(tool.data(), tool.size()), *regex)) {
    return false;
  }
  if (nameIn && !nameIn->contains(tool)) return false;
  return true;
}

std::string anchoredPattern(std::string_view pattern) { return policy::AnchorToolRegex(pattern); }

std::vector<routeMatcher> compileRouteMatchers(const std::vector<config::Route>& routes) {
  std::vector<routeMatcher> out;
  out.reserve(routes.size());
  for (const config::Route& r : routes) {
    const config::Match& m = r.Match;
    routeMatcher rm;
    rm.upstream = r.Upstream;
    rm.name = m.ToolName;
    rm.prefix = m.ToolPrefix;
    rm.glob = m.ToolGlob;
    if (!m.ToolGlob.empty()) {
      if (auto g = base::Glob::Compile(m.ToolGlob)) rm.globCompiled = std::move(*g);
    }
    if (!m.ToolRegex.empty()) {
      if (auto re = policy::CompileRegex(anchoredPattern(m.ToolRegex))) {
        rm.regex = std::move(*re);
      } else {
        // Without this mark the empty regex would count as no condition, and the route would match
        // more tools than configured.
        rm.invalid = true;
      }
    }
    if (!m.ToolNameIn.empty()) rm.nameIn.emplace(m.ToolNameIn.begin(), m.ToolNameIn.end());
    out.push_back(std::move(rm));
  }
  return out;
}

Router::Router(const std::vector<config::Route>& routes,
               const std::vector<config::Upstream>& upstreams, std::string defaultUpstream)
    : routes_(compileRouteMatchers(routes)), defaultUpstream_(std::move(defaultUpstream)) {
  // When two upstreams share a name, the later one's URL stays.
  for (const config::Upstream& u : upstreams) upstreams_.insert_or_assign(u.Name, u.URL);
}

Router::Router(const config::Config& cfg)
    : Router(cfg.Routes, cfg.Upstreams, cfg.DefaultUpstream) {}

std::string_view Router::baseURL(std::string_view upstream) const {
  auto it = upstreams_.find(upstream);
  return it == upstreams_.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view Router::upstreamNameOf(std::string_view base) const {
  for (const auto& [name, url] : upstreams_) {
    // Identity of the text's storage is tried first, so upstreams with equal URLs are told apart;
    // the second loop accepts equal text from elsewhere.
    if (url.data() == base.data() && url.size() == base.size()) return name;
  }
  for (const auto& [name, url] : upstreams_) {
    if (url == base) return name;
  }
  return {};
}

std::optional<std::string_view> Router::configuredRoute(std::string_view tool) const {
  if (tool.empty()) return std::nullopt;
  for (const routeMatcher& r : routes_) {
    // A matching route to an unknown upstream yields an empty view, not nullopt, so routeUpstream
    // returns it and does not turn to the default.
    if (r.matches(tool)) return baseURL(r.upstream);
  }
  return std::nullopt;
}

std::string_view Router::routeUpstream(std::string_view tool) const {
  if (auto routed = configuredRoute(tool)) return *routed;
  if (defaultUpstream_.empty()) return {};
  return baseURL(defaultUpstream_);
}

std::string_view Router::nameOf(std::string_view base) const {
  if (base.empty()) return {};
  for (const auto& [name, url] : upstreams_) {
    // Compares addresses only: the view must come from this router, since a copy of the same URL
    // finds no name.
    if (url.data() == base.data()) return name;
  }
  return {};
}

std::string_view Router::Route(const mcp::Envelope& env) const {
  return routeUpstream(env.ToolName());
}

}  // namespace halyx::proxy
