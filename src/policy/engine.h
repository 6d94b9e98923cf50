// The policy engine: compiled rules that decide what happens to one JSON-RPC message.
//
// An Engine is built once by NewEngineWithPolicy with every pattern compiled, optionally given the
// shared rate-limit store (UseRateLimitStore) before it is published, and is read-only from then
// on: Evaluate may run from any number of request tasks at once without locks. A reload builds a
// new engine and swaps it in whole; token buckets live in the store, so they survive the swap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/config.h"

namespace boost::asio {
class thread_pool;
}
namespace halyx::mcp {
struct Envelope;
}
namespace halyx::ratelimit {
class Store;
}

namespace halyx::policy {

// Action words: rule actions, default actions, decisions and the relay's audit actions.
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kRedact = "redact";
inline constexpr std::string_view kStripApp = "strip_app";
inline constexpr std::string_view kRateLimit = "rate_limit";  // rule action only
inline constexpr std::string_view kRateLimitBlocked = "rate_limit_blocked";
inline constexpr std::string_view kDenyFrame = "deny_frame";      // audit action only
inline constexpr std::string_view kRedactFrame = "redact_frame";  // audit action only

// Rule ID of a refusal by the default action.
inline constexpr std::string_view kDefaultDenyRuleID = "default_deny";

inline constexpr std::string_view kClientToServer = "client_to_server";
inline constexpr std::string_view kServerToClient = "server_to_client";

// Bodies up to this size are redacted inline; larger ones on the blocking pool, when one is set.
inline constexpr size_t kInlineRedactBytes = 4 * 1024;

// Buckets of the store a new engine starts with.
inline constexpr size_t kDefaultStoreCapacity = 16384;

// The result of one evaluation.
struct Decision {
  std::string Action;  // a decision word
  std::string RuleID;  // deciding rule; "default_deny"; empty when the default let it through
  std::optional<std::string> MutatedBody;  // "redact" only: the rewritten body
  // A "rate_limit" rule decided with the store's stand-in answer: the store could not be asked.
  bool RateLimitStoreUnavailable = false;
};

// What evaluation knows about a caller with a verified OAuth token or API key (a key gives only
// its scopes); absent for anonymous callers.
struct Identity {
  std::string Subject;
  std::string ClientID;  // carried, never matched
  std::vector<std::string> Scopes;
  std::vector<std::string> Groups;
};

// "initialize", "ping", the list methods and every "notifications/..." method: the default action
// never refuses them.
bool IsExemptMethod(std::string_view method);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Decides on env. The principal only names rate-limit buckets; an empty direction means
  // client-to-server; identity is nullptr for callers without a verified token. The tool name is
  // the one Parse decoded, or is decoded from env at most once, and only when a rule needs it.
  // Never fails.
  boost::asio::awaitable<Decision> Evaluate(std::string_view principal, const mcp::Envelope& env,
                                            std::string_view direction,
                                            const Identity* identity) const;
  // The same with the tool name already known (env.ToolName()), as the request pipeline has it.
  boost::asio::awaitable<Decision> Evaluate(std::string_view principal, const mcp::Envelope& env,
                                            std::string_view toolName, std::string_view direction,
                                            const Identity* identity) const;

  // Replies: the index of the rule that judges the reply to a request with this method and tool
  // (tool empty unless "tools/call") from this caller, when that rule rewrites it. Only rules of
  // direction "server_to_client" whose action is "redact" or "allow" judge replies, first match
  // deciding, so an "allow" keeps a later redaction off; "deny", "strip_app" and "rate_limit"
  // rules judge only what servers send on their own and never hold a reply back. None when no
  // such "redact" rule exists, without looking at the rules.
  std::optional<size_t> ResponseRedactRule(std::string_view method, std::string_view tool,
                                           const Identity* identity) const;
  // The reply text with that rule's substitutions applied, as a request body is redacted.
  boost::asio::awaitable<std::string> RedactResponse(size_t rule, std::string_view body) const;

  // Replaces the store of "rate_limit" rules; nullptr keeps the current one. Call before the
  // engine is shared.
  void UseRateLimitStore(std::shared_ptr<ratelimit::Store> store);
  // Where redaction of bodies over kInlineRedactBytes runs, so that a costly pattern never stalls
  // an I/O thread; without one every redaction runs inline. The pool must outlive every
  // evaluation. Call before the engine is shared.
  void UseBlockingPool(boost::asio::thread_pool* pool);

  const std::vector<config::Rule>& rules() const { return rules_; }
  const std::string& defaultAction() const { return defaultAction_; }

 private:
  struct compiledMatcher;
  struct compiledClaim;
  struct compiledRedact;
  struct rlStore {
    std::shared_ptr<ratelimit::Store> store;
  };
  template <class ToolNameFn>
  int firstMatch(std::string_view method, ToolNameFn&& toolName, std::string_view direction,
                 const Identity* identity) const;
  // Sets out and returns true unless the decision must wait: a "rate_limit" rule, which needs the
  // store, or a redaction of a large body, which runs on the blocking pool (decideRemote).
  bool decideLocal(int rule, const mcp::Envelope& env, Decision& out) const;
  boost::asio::awaitable<Decision> decideRemote(int rule, std::string_view principal,
                                                const mcp::Envelope& env) const;
  std::string redact(int rule, std::string_view raw) const;
  boost::asio::awaitable<Decision> rateLimit(int rule, std::string_view principal) const;

  Engine();
  friend base::Result<std::shared_ptr<Engine>> NewEngineWithPolicy(
      std::string_view defaultAction, const std::vector<config::Rule>& rules);

  enum class Act : unsigned char { kAllow, kDeny, kRedact, kStripApp, kRateLimit, kOther };

  std::vector<config::Rule> rules_;
  std::string defaultAction_;
  std::vector<Act> acts_;  // rules_[i]'s action, resolved once
  // The rules that judge replies, in order; empty unless one of them redacts.
  std::vector<size_t> responseRules_;
  // Substitutions of each "redact" rule, by rule index (empty for other rules).
  std::vector<std::vector<compiledRedact>> redacts_;
  std::vector<compiledMatcher> matchers_;
  std::vector<compiledClaim> claims_;
  rlStore rl_;
  boost::asio::thread_pool* pool_ = nullptr;
};

// Builds an engine from the policy section: an empty default action means "allow"; every
// matcher, glob, regular expression and redaction is compiled here. A tool matcher that does not
// compile fails as "rule %q: %w"; a redaction pattern fails with the expression's own error.
base::Result<std::shared_ptr<Engine>> NewEngineWithPolicy(std::string_view defaultAction,
                                                          const std::vector<config::Rule>& rules);

}  // namespace halyx::policy
