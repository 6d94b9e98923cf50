// A real three-master Redis Cluster for tests: redis-server processes on 127.0.0.1 joined by
// `redis-cli --cluster create`, each stopped (by pid) with the fixture.
#pragma once

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/redis_server.h"

namespace halyx::testing {

// Runs redis-cli against 127.0.0.1:`port` and returns its standard output.
inline std::string RedisCli(uint16_t port, const std::string& args) {
  std::string cmd = "redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class RedisCluster {
 public:
  static constexpr int kNodes = 3;

  // Starts the nodes, creates the cluster and waits until every node reports cluster_state:ok.
  bool Start() {
    // The cluster bus listens on port + 10000. Both stay below the ephemeral range, where busy
    // neighbours' outgoing connections would take them at random.
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(12000, 21999);
    for (int i = 0, tries = 0; i < kNodes; ++tries) {
      if (tries > 50) return false;
      auto port = static_cast<uint16_t>(ports(pick));
      if (!PortFree(port) || !PortFree(static_cast<uint16_t>(port + 10000))) continue;
      auto node = std::make_unique<RedisServer>();
      if (!node->StartAt(port, {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                "--cluster-node-timeout", "2000"})) {
        continue;
      }
      nodes_.push_back(std::move(node));
      ++i;
    }
    std::string create = "--cluster create";
    for (auto& n : nodes_) create += " 127.0.0.1:" + std::to_string(n->port());
    create += " --cluster-replicas 0 --cluster-yes";
    RedisCli(nodes_[0]->port(), create);
    return WaitOK();
  }

  bool WaitOK() {
    for (int i = 0; i < 1000; ++i) {
      bool all = true;
      for (auto& n : nodes_) {
        if (n->port() == 0 ||
            RedisCli(n->port(), "cluster info").find("cluster_state:ok") == std::string::npos) {
          all = false;
          break;
        }
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  RedisServer& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  std::string Id(int i) { return RedisCli(node(i).port(), "cluster myid"); }

  // For every slot, the index of the node that holds it (as node 0 sees it), or -1.
  std::vector<int> Owners() {
    std::vector<int> owner(16384, -1);
    std::string nodes = RedisCli(node(0).port(), "cluster nodes");
    for (int i = 0; i < kNodes; ++i) {
      std::string id = Id(i);
      size_t at = nodes.find(id);
      if (at == std::string::npos) continue;
      size_t eol = nodes.find('\n', at);
      std::string line = nodes.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      // Fields 9 on are slot ranges ("0-5460", "7") or migration notes ("[7->-id]").
      size_t pos = 0;
      for (int field = 0; pos < line.size(); ++field) {
        size_t sp = line.find(' ', pos);
        std::string f = line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        if (field >= 8 && !f.empty() && f[0] != '[') {
          size_t dash = f.find('-');
          int lo = std::stoi(f.substr(0, dash));
          int hi = dash == std::string::npos ? lo : std::stoi(f.substr(dash + 1));
          for (int s = lo; s <= hi; ++s) owner[static_cast<size_t>(s)] = i;
        }
        if (sp == std::string::npos) break;
        pos = sp + 1;
      }
    }
    return owner;
  }

  std::string Address(int i) { return "127.0.0.1:" + std::to_string(node(i).port()); }

  // Gives `slot` from node `from` to node `to` for good, moving any keys it holds.
  void MoveSlot(uint16_t slot, int from, int to) {
    BeginMigration(slot, from, to);
    std::string keys =
        RedisCli(node(from).port(), "cluster getkeysinslot " + std::to_string(slot) + " 1000");
    size_t pos = 0;
    while (pos < keys.size()) {
      size_t eol = keys.find('\n', pos);
      std::string k = keys.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (!k.empty()) {
        RedisCli(node(from).port(),
                 "migrate 127.0.0.1 " + std::to_string(node(to).port()) + " '" + k + "' 0 5000");
      }
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
    EndMigration(slot, to);
  }

  // `to` imports and `from` migrates `slot`: commands for missing keys get ASK.
  void BeginMigration(uint16_t slot, int from, int to) {
    const std::string s = std::to_string(slot);
    RedisCli(node(to).port(), "cluster setslot " + s + " importing " + Id(from));
    RedisCli(node(from).port(), "cluster setslot " + s + " migrating " + Id(to));
  }

  // Every node records `to` as the slot's owner.
  void EndMigration(uint16_t slot, int to) {
    const std::string s = std::to_string(slot);
    const std::string id = Id(to);
    for (int i = 0; i < kNodes; ++i)
      RedisCli(node(i).port(), "cluster setslot " + s + " node " + id);
  }

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace halyx::testing
