/*
 * Keeps two counts of request-body bytes: an atomic total for the process, and a mutex-guarded map
 * of per-client sums for reservations past the small size. Grow takes from the total first and the
 * client second, so a refusal by the client has to hand the total back. Release returns to each
 * count what the reservation put there, and moving a reservation empties its source so the bytes
 * are given back once.
 */
#include "net/body_budget.h"

#include <algorithm>
#include <utility>

namespace halyx::net {

BodyBudget::BodyBudget(uint64_t total, uint64_t per_client)
    : total_(total == 0 ? kDefaultTotal : total),
      per_client_(per_client == 0 ? kDefaultPerClient : per_client) {}

uint64_t BodyBudget::HeldBy(std::string_view client) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(std::string(client));
  return it == clients_.end() ? 0 : it->second;
}

size_t BodyBudget::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

bool BodyBudget::Take(uint64_t n) {
  // One compare-and-swap when uncontended; the count never passes the bound, even for a moment.
  uint64_t cur = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps cur + n from wrapping: with a total of 100 and 90 held, 20 exceeds the 10
    // left and is refused. A failed exchange reloads cur, so the check runs again on the new
    // value.
    if (n > total_ - std::min(cur, total_)) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::TakeFor(const std::string& client, uint64_t n) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = clients_.try_emplace(client, 0);
  if (it->second + n <= per_client_) {
    it->second += n;
    return true;
  }
  // Drops the entry this call created, so a refused client does not linger in the map with zero
  // bytes.
  if (fresh) clients_.erase(it);
  return false;
}

void BodyBudget::GiveFor(const std::string& client, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) clients_.erase(it);
}

BodyReservation::BodyReservation(BodyReservation&& o) noexcept
    : budget_(std::move(o.budget_)),
      client_(std::move(o.client_)),
      held_(std::exchange(o.held_, 0)),
      counted_by_client_(std::exchange(o.counted_by_client_, false)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::move(o.budget_);
    client_ = std::move(o.client_);
    held_ = std::exchange(o.held_, 0);
    counted_by_client_ = std::exchange(o.counted_by_client_, false);
  }
  return *this;
}

bool BodyReservation::Grow(uint64_t n) {
  if (budget_ == nullptr || n == 0) return true;
  const uint64_t next = held_ + n;
  if (next > budget_->per_client_) return false;  // one body alone over the client's bound
  if (!budget_->Take(n)) return false;
  if (next > BodyBudget::kSmallBody) {
    // The first time past the small size the whole reservation moves onto the client's count.
    if (!budget_->TakeFor(client_, counted_by_client_ ? n : next)) {
      budget_->Give(n);
      return false;
    }
    counted_by_client_ = true;
  }
  held_ = next;
  return true;
}

void BodyReservation::Release() {
  if (budget_ == nullptr || held_ == 0) return;
  if (counted_by_client_) budget_->GiveFor(client_, held_);
  budget_->Give(held_);
  held_ = 0;
  counted_by_client_ = false;
}

}  // namespace halyx::net
