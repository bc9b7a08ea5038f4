/*
 * Accounts for buffered body bytes in one shared atomic total. Leases shrink by plain subtraction
 * and grow through a compare-and-swap loop that rechecks the room.
 */
#include "gateway/body_budget.hpp"

namespace gpuz::gateway {

bool BodyBudget::Lease::hold(std::uint64_t bytes) {
  if (!budget_) return false;
  if (bytes <= held_) {
    budget_->used_.fetch_sub(held_ - bytes);
    held_ = bytes;
    return true;
  }
  const std::uint64_t more = bytes - held_;
  std::uint64_t used = budget_->used_.load();
  do {
    // With limit 100, used 70 and held 20, hold(60) needs 40 more but finds 30 free, so 20 stays
    // held.
    if (used > budget_->limit_ || more > budget_->limit_ - used) return false;
  } while (!budget_->used_.compare_exchange_weak(used, used + more));
  held_ = bytes;
  return true;
}

void BodyBudget::Lease::release() {
  if (budget_ && held_) budget_->used_.fetch_sub(held_);
  held_ = 0;
  budget_.reset();
}

const std::shared_ptr<BodyBudget>& process_body_budget() {
  static auto* b = new std::shared_ptr<BodyBudget>(BodyBudget::make(kBufferedBodyBudget));
  return *b;
}

}  // namespace gpuz::gateway
