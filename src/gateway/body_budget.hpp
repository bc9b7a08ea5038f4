// The memory the gateway may spend on request bodies held whole before they go to
// an engine. Each body is held once, at most the relay's cap; the budget bounds
// all of them together, so that many connections with large uploads cannot push
// the process to many times its usual size. A request whose body does not fit is
// refused before its body is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace gpuz::gateway {

inline constexpr std::uint64_t kBufferedBodyBudget = 512ull << 20;

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // The bytes one request holds of the budget; given back when it goes.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() { release(); }

    // Holds `bytes` in all (more or fewer than before); false, holding what it
    // held, when the budget has no room for the difference.
    bool hold(std::uint64_t bytes);
    void release();
    std::uint64_t held() const { return held_; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t held_ = 0;
  };

  static std::shared_ptr<BodyBudget> make(std::uint64_t limit) {
    return std::shared_ptr<BodyBudget>(new BodyBudget(limit));
  }

  Lease lease() { return Lease(shared_from_this()); }
  std::uint64_t in_use() const { return used_.load(); }
  std::uint64_t limit() const { return limit_; }

 private:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The process-wide budget of the data gateway, `kBufferedBodyBudget` bytes.
const std::shared_ptr<BodyBudget>& process_body_budget();

}  // namespace gpuz::gateway
