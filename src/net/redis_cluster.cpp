/*
 * Routes each keyed Redis command to the cluster node that owns the key's slot and follows the
 * redirects the nodes send back. Command hashes the key, looks the slot up in a shared map and
 * sends through that node's RedisClient; a MOVED reply patches the map and an ASK reply diverts
 * one send. Refresh asks nodes in turn for the whole map, and InstallSlots checks a reply before
 * swapping it in. All of this lives in State, held by shared_ptr so that running coroutines can
 * outlast the client object. The mutex in State is taken for short lookups and updates and is
 * released before a coroutine suspends on a node.
 */
#include "net/redis_cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::net {

namespace asio = boost::asio;

namespace {

// Entry i is the CRC of the single byte i, worked out bit by bit from the top. For i = 1, 0x0100
// shifts up to 0x8000 in seven steps, and the eighth shifts that bit out and leaves 0x1021.
constexpr std::array<uint16_t, 256> MakeCRC16Table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCRC16 = MakeCRC16Table();

uint16_t CRC16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s)
    crc = static_cast<uint16_t>((crc << 8) ^ kCRC16[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

// The result is the key of State::nodes and the form kept in State::masters, so both have to be
// built here to match. Brackets keep the port apart from an IPv6 host: "::1" with 6379 gives
// "[::1]:6379".
std::string Address(std::string_view host, uint16_t port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

struct Node {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<RedisClient> client;
};

// A redirect: "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>". An empty host means
// the node that answered.
struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string host;
  uint16_t port = 0;
};

std::optional<Redirect> ParseRedirect(std::string_view err, std::string_view from_host) {
  Redirect r;
  if (err.starts_with("MOVED ")) {
    err.remove_prefix(6);
  } else if (err.starts_with("ASK ")) {
    r.ask = true;
    err.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  size_t sp = err.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  auto [p, ec] = std::from_chars(err.data(), err.data() + sp, slot);
  // The number has to fill all the text before the blank, so "39x9" is refused. The range check
  // matters because the slot later indexes the owner array.
  if (ec != std::errc() || p != err.data() + sp || slot >= kRedisClusterSlots) return std::nullopt;
  r.slot = static_cast<uint16_t>(slot);
  std::string_view hp = err.substr(sp + 1);
  const bool same_host = hp.starts_with(":");  // the node that answered, on another port
  auto parsed = ParseRedisHostPort(same_host ? fmt::format("h{}", hp) : std::string(hp));
  if (!parsed) return std::nullopt;
  if (same_host) parsed->first = std::string(from_host);
  r.host = parsed->first;
  r.port = parsed->second;
  return r;
}

}  // namespace

uint16_t RedisClusterSlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    // An empty tag does not count: "{}x" is hashed whole. For "{user1}.a" the braces are at 0 and
    // 6, so only "user1" is hashed, and every key with that tag lands in the same slot.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals a modulo only because the slot count is a power of two. An empty key has CRC 0
  // and so maps to slot 0.
  return CRC16(key) & (kRedisClusterSlots - 1);
}

base::Result<std::pair<std::string, uint16_t>> ParseRedisHostPort(std::string_view hp) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:6379"
  // splits into "[::1]" and "6379", and the brackets are then dropped.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return base::Fail("invalid node address \"{}\" (want host:port)", hp);
  }
  std::string_view host = hp.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  std::string_view port_text = hp.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    return base::Fail("invalid node address \"{}\" (want host:port)", hp);
  }
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(port));
}

struct RedisClusterClient::State {
  explicit State(RedisClusterOptions o) : opts(std::move(o)) {
    // At least one redirect is followed whatever the setting, so Command makes at least two
    // attempts when the first is redirected.
    if (opts.max_redirects < 1) opts.max_redirects = 1;
    seeds.emplace_back(opts.node.host, opts.node.port);
    for (auto& s : opts.more_seeds) seeds.push_back(s);
    // Zero is a valid index into masters, so an unowned slot needs -1; the array's own zero
    // initialisation would point at a master that does not exist yet.
    owner.fill(-1);
  }

  // The node's client, made on first use.
  std::shared_ptr<RedisClient> ClientFor(const std::string& host, uint16_t port) {
    // The mutex is not recursive: code that already holds mu must call ClientForLocked instead.
    std::lock_guard lock(mu);
    return ClientForLocked(host, port).client;
  }

  // Needs mu held. The returned reference stays good as the map grows, because std::map does not
  // move its elements and nodes are not removed.
  Node& ClientForLocked(const std::string& host, uint16_t port) {
    std::string addr = Address(host, port);
    auto it = nodes.find(addr);
    if (it != nodes.end()) return it->second;
    RedisOptions o = opts.node;
    o.host = host;
    o.port = port;
    Node n{host, port, std::make_shared<RedisClient>(std::move(o))};
    // A command under way during Close() can still ask for a new node. Close() has already walked
    // the map by then, so the new client is closed here.
    if (closed) n.client->Close();
    return nodes.emplace(addr, std::move(n)).first->second;
  }

  RedisClusterOptions opts;
  std::vector<std::pair<std::string, uint16_t>> seeds;

  mutable std::mutex mu;  // guards what follows
  bool closed = false;
  bool mapped = false;                // a slot map has been learnt
  std::map<std::string, Node> nodes;  // by address
  // Entries are appended, or replaced together with owner under one lock; reordering them alone
  // would send slots to the wrong node. Each address here also has an entry in nodes, which the
  // nodes.at() lookups rely on.
  std::vector<std::string> masters;   // addresses, index = owner value
  std::array<int16_t, kRedisClusterSlots> owner{};

  std::atomic<bool> refreshing{false};
};

namespace {

using State = RedisClusterClient::State;

// Reads CLUSTER SLOTS: [[start, end, [host, port, ...], replicas...], ...].
base::Status InstallSlots(State& st, const RedisReply& r, const std::string& from_host) {
  if (r.type != RedisReply::Type::kArray) return base::Fail("CLUSTER SLOTS: unexpected reply");
  // The new map is built in locals and checked in full first, so a malformed range leaves the
  // current map untouched. Slots that no range covers stay at -1.
  std::array<int16_t, kRedisClusterSlots> owner;
  owner.fill(-1);
  std::vector<std::pair<std::string, uint16_t>> masters;
  for (const auto& range : r.elements) {
    if (range.type != RedisReply::Type::kArray || range.elements.size() < 3 ||
        range.elements[0].type != RedisReply::Type::kInteger ||
        range.elements[1].type != RedisReply::Type::kInteger ||
        range.elements[2].type != RedisReply::Type::kArray ||
        range.elements[2].elements.size() < 2 ||
        range.elements[2].elements[1].type != RedisReply::Type::kInteger) {
      return base::Fail("CLUSTER SLOTS: malformed slot range");
    }
    int64_t start = range.elements[0].integer, end = range.elements[1].integer;
    int64_t port = range.elements[2].elements[1].integer;
    if (start < 0 || end >= kRedisClusterSlots || start > end || port < 1 || port > 65535) {
      return base::Fail("CLUSTER SLOTS: malformed slot range");
    }
    std::string host = range.elements[2].elements[0].str;
    if (host.empty() || host == "?") host = from_host;  // "the node you asked"
    std::pair<std::string, uint16_t> m{host, static_cast<uint16_t>(port)};
    auto it = std::find(masters.begin(), masters.end(), m);
    // Taken before push_back, which may invalidate the iterator. For a new master, end() gives the
    // index it is about to get; ranges owned by A, B, A get 0, 1, 0.
    int16_t idx = static_cast<int16_t>(it - masters.begin());
    if (it == masters.end()) masters.push_back(m);
    for (int64_t s = start; s <= end; ++s) owner[static_cast<size_t>(s)] = idx;
  }
  std::lock_guard lock(st.mu);
  st.owner = owner;
  st.masters.clear();
  for (const auto& [host, port] : masters) {
    // Creates the node if it is new, so that each address in masters can be found in nodes.
    st.ClientForLocked(host, port);
    st.masters.push_back(Address(host, port));
  }
  st.mapped = true;
  return base::Ok();
}

asio::awaitable<base::Status> Refresh(std::shared_ptr<State> st, RedisClient::Deadline deadline) {
  std::vector<std::pair<std::string, uint16_t>> candidates;
  {
    // The addresses are copied out because the lock cannot be held across the co_await below, and
    // another call may replace masters meanwhile.
    std::lock_guard lock(st->mu);
    if (st->closed) co_return base::Fail("redis: client closed");
    for (const auto& addr : st->masters) {
      const Node& n = st->nodes.at(addr);
      candidates.emplace_back(n.host, n.port);
    }
  }
  for (const auto& s : st->seeds) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end())
      candidates.push_back(s);
  }
  base::Error last("redis cluster: no node to ask for the slot map");
  for (const auto& [host, port] : candidates) {
    // All candidates share one deadline, so a slow node uses up the time of those after it. The
    // error kept in last is the one from the latest node tried.
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto client = st->ClientFor(host, port);
    std::vector<std::string> cmd{"CLUSTER", "SLOTS"};
    auto reply = co_await client->Command(std::move(cmd), deadline);
    if (!reply) {
      last = reply.error();
      continue;
    }
    if (reply->IsError()) {
      last = base::Errorf("redis {}: CLUSTER SLOTS: {}", Address(host, port), reply->str);
      continue;
    }
    auto st_ok = InstallSlots(*st, *reply, host);
    if (st_ok) co_return base::Ok();
    last = base::Errorf("redis {}: {}", Address(host, port), st_ok.error().message());
  }
  co_return base::Fail(base::Wrap(last, "redis cluster: learn the slot map: %w"));
}

// One refresh at a time, on the caller's executor, bounded by its own time-out.
void RefreshInBackground(const std::shared_ptr<State>& st, const asio::any_io_executor& ex) {
  // exchange returns the old value, so of several simultaneous callers just one sees false and
  // starts the refresh.
  if (st->refreshing.exchange(true)) return;
  auto deadline = std::chrono::steady_clock::now() + st->opts.refresh_timeout;
  // The state and deadline are passed as arguments, not captured: arguments are kept in the
  // coroutine frame, while captures would die with the temporary lambda.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<State> s, RedisClient::Deadline d) -> asio::awaitable<void> {
        // Cleared also when the frame is destroyed unfinished (its io_context went away).
        struct Done {
          State* s;
          ~Done() { s->refreshing = false; }
        } done{s.get()};
        (void)co_await Refresh(s, d);  // a failure shows again at the next call
      }(st, deadline),
      asio::detached);
}

}  // namespace

RedisClusterClient::RedisClusterClient(RedisClusterOptions options)
    : st_(std::make_shared<State>(std::move(options))) {}

RedisClusterClient::~RedisClusterClient() { Close(); }

void RedisClusterClient::Close() {
  std::lock_guard lock(st_->mu);
  if (st_->closed) return;
  st_->closed = true;
  for (auto& [addr, n] : st_->nodes) n.client->Close();
}

uint64_t RedisClusterClient::ConnectAttempts() const {
  std::lock_guard lock(st_->mu);
  uint64_t n = 0;
  // Nodes that have lost their slots stay in the map, so their attempts still count and the total
  // does not drop after a refresh.
  for (const auto& [addr, node] : st_->nodes) n += node.client->ConnectAttempts();
  return n;
}

std::string RedisClusterClient::MasterOf(uint16_t slot) const {
  std::lock_guard lock(st_->mu);
  // The modulo keeps any uint16_t inside the array: 16384 reads slot 0.
  int16_t idx = st_->owner[slot % kRedisClusterSlots];
  return idx < 0 ? std::string() : st_->masters[static_cast<size_t>(idx)];
}

asio::awaitable<base::Status> RedisClusterClient::RefreshSlots(Deadline deadline) {
  co_return co_await Refresh(st_, deadline);
}

asio::awaitable<base::Result<RedisReply>> RedisClusterClient::Command(std::vector<std::string> args,
                                                                      std::string_view key,
                                                                      Deadline deadline) {
  // Copied before the first suspension; after this the coroutine no longer uses the client object.
  // The key view is likewise read only on the next line, so it need not outlive the first
  // suspension.
  std::shared_ptr<State> st = st_;
  const uint16_t slot = RedisClusterSlot(key);
  auto ex = co_await asio::this_coro::executor;
  bool mapped;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) co_return base::Fail("redis: client closed");
    mapped = st->mapped;
  }
  // Waits for its own Refresh, not the background one, because without a map there is nowhere to
  // send. Several first callers may each ask for the map.
  if (!mapped) {
    auto learnt = co_await Refresh(st, deadline);
    if (!learnt) co_return std::unexpected(learnt.error());
  }
  std::optional<std::pair<std::string, uint16_t>> ask;
  // Hop 0 is the first send, so a max_redirects of 5 allows six sends in all.
  for (int hop = 0; hop <= st->opts.max_redirects; ++hop) {
    std::shared_ptr<RedisClient> client;
    std::string host;
    if (ask) {
      host = ask->first;
      client = st->ClientFor(ask->first, ask->second);
    } else {
      // The client pointer and host are copied out under the lock, which ends with this branch,
      // before the send suspends.
      std::lock_guard lock(st->mu);
      int16_t idx = st->owner[slot];
      if (idx < 0) {
        RefreshInBackground(st, ex);
        co_return base::Fail("redis cluster: slot {} is not served by any node", slot);
      }
      Node& n = st->nodes.at(st->masters[static_cast<size_t>(idx)]);
      host = n.host;
      client = n.client;
    }
    base::Result<RedisReply> reply = base::Fail("redis: not run");
    if (ask) {
      // ASKING affects only the next command on the same connection, so the two go together in one
      // Commands call.
      std::vector<std::vector<std::string>> cmds{{"ASKING"}, args};
      reply = co_await client->Commands(std::move(cmds), deadline);
      ask.reset();  // the redirect holds for this one command only
    } else {
      // args is copied, not moved, since a redirect may need it again.
      reply = co_await client->Command(args, deadline);
    }
    if (!reply) {
      RefreshInBackground(st, ex);  // the node may have failed over or left
      co_return reply;
    }
    // An error reply that is not a redirect is returned as a value, not as a failed Result, so
    // callers must check IsError() too.
    if (!reply->IsError()) co_return reply;
    auto redirect = ParseRedirect(reply->str, host);
    if (!redirect) co_return reply;
    // ASK means the slot is still being migrated, so the map keeps the old owner and just the next
    // hop goes elsewhere.
    if (redirect->ask) {
      ask.emplace(redirect->host, redirect->port);
      continue;
    }
    {
      std::lock_guard lock(st->mu);
      Node& n = st->ClientForLocked(redirect->host, redirect->port);
      std::string addr = Address(n.host, n.port);
      auto it = std::find(st->masters.begin(), st->masters.end(), addr);
      // Appending leaves the indexes already stored in owner valid. The iterator is taken anew
      // from insert because the vector may have been reallocated.
      if (it == st->masters.end()) it = st->masters.insert(st->masters.end(), addr);
      // Patched at once, so the next hop finds the new owner without waiting for the refresh.
      st->owner[redirect->slot] = static_cast<int16_t>(it - st->masters.begin());
    }
    RefreshInBackground(st, ex);  // one moved slot usually means more moved
  }
  co_return base::Fail("redis cluster: more than {} redirects for slot {}", st->opts.max_redirects,
                       slot);
}

asio::awaitable<base::Result<RedisReply>> RedisClusterClient::EvalSha(std::string_view sha,
                                                                      std::vector<std::string> keys,
                                                                      std::vector<std::string> args,
                                                                      Deadline deadline) {
  // Copied before the keys are moved into cmd, and kept as a local because Command takes a view of
  // it. With no keys the route is empty, which selects slot 0.
  std::string route = keys.empty() ? std::string() : keys.front();
  std::vector<std::string> cmd{"EVALSHA", std::string(sha), std::to_string(keys.size())};
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  co_return co_await Command(std::move(cmd), route, deadline);
}

asio::awaitable<base::Result<RedisReply>> RedisClusterClient::Eval(std::string_view script,
                                                                   std::vector<std::string> keys,
                                                                   std::vector<std::string> args,
                                                                   Deadline deadline) {
  std::string route = keys.empty() ? std::string() : keys.front();
  // The key count tells Redis where keys end and arguments begin: two keys and one argument give
  // EVAL, script, 2, k1, k2, a1.
  std::vector<std::string> cmd{"EVAL", std::string(script), std::to_string(keys.size())};
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  co_return co_await Command(std::move(cmd), route, deadline);
}

}  // namespace halyx::net
