// How many bytes of request bodies the process holds in memory at once, in all and per client
// address. A body read reserves from the budget before its buffer grows and gives the bytes back
// when its reservation is destroyed, which is when the body it pays for is freed; a body that
// does not fit is refused instead of read. Without such a bound a crowd of slow uploads can take
// all the memory there is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halyx::net {

class BodyReservation;

// Thread-safe. Reservations hold it by shared ownership: a body may outlive whoever read it.
class BodyBudget {
 public:
  static constexpr uint64_t kDefaultTotal = uint64_t{256} << 20;
  static constexpr uint64_t kDefaultPerClient = uint64_t{32} << 20;
  // A reservation up to this size counts towards the total only, one compare-and-swap on the
  // request path; once it grows past it, all of it counts against its client's bound too.
  static constexpr uint64_t kSmallBody = uint64_t{64} << 10;

  // A bound of 0 takes the default.
  BodyBudget(uint64_t total, uint64_t per_client);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  uint64_t Total() const { return total_; }
  uint64_t PerClient() const { return per_client_; }
  // Bytes reserved now, in all and by one client (the latter counts large reservations only).
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t HeldBy(std::string_view client) const;
  // Clients with bytes reserved now; an entry goes when its count reaches zero.
  size_t Clients() const;

 private:
  friend class BodyReservation;

  bool Take(uint64_t n);
  void Give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  bool TakeFor(const std::string& client, uint64_t n);
  void GiveFor(const std::string& client, uint64_t n);

  const uint64_t total_;
  const uint64_t per_client_;
  std::atomic<uint64_t> held_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint64_t> clients_;  // guarded by mu_
};

// The bytes one request body holds of a budget; released on destruction. Move-only, used by one
// request at a time. A reservation of no budget never refuses.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(std::shared_ptr<BodyBudget> budget, std::string client)
      : budget_(std::move(budget)), client_(std::move(client)) {}
  BodyReservation(BodyReservation&& o) noexcept;
  BodyReservation& operator=(BodyReservation&& o) noexcept;
  ~BodyReservation() { Release(); }

  // Reserves n more bytes; false, with nothing reserved, when the total or the client's bound
  // would be passed.
  bool Grow(uint64_t n);
  uint64_t Held() const { return held_; }

 private:
  void Release();

  std::shared_ptr<BodyBudget> budget_;
  std::string client_;
  uint64_t held_ = 0;
  bool counted_by_client_ = false;  // held_ is also in the client's entry
};

}  // namespace halyx::net
