/*
 * Limits how many connections a staging uses and counts its running transfers. A transfer starts
 * by asking `admit_transfer` for an admission, which keeps the operation alive and lowers the
 * count when released or destroyed. Cancelling refuses new admissions but leaves those already
 * given to end by themselves. Each group of state has its own mutex.
 */
#include "modules/staging/stage_operation.hpp"

namespace gpuz::staging {

// At least 1, since with a capacity of 0 `take_one` would wait forever.
ConnectionBudget::ConnectionBudget(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

awaitable<void> ConnectionBudget::take_one() {
  for (;;) {
    // The ticket comes before the check, so a give-back between the two is seen.
    auto ticket = changed_.ticket();
    {
      std::lock_guard lk(m_);
      if (in_use_ < capacity_) {
        ++in_use_;
        co_return;
      }
    }
    co_await changed_.wait(ticket);
  }
}

bool ConnectionBudget::try_take(std::uint64_t n) {
  std::lock_guard lk(m_);
  // The first test keeps the subtraction from wrapping below zero. With capacity 8 and 6 in use,
  // asking for 3 fails because 6 > 5, while 2 fits.
  if (n > capacity_ || in_use_ > capacity_ - n) return false;
  in_use_ += n;
  return true;
}

void ConnectionBudget::give_back(std::uint64_t n) {
  {
    std::lock_guard lk(m_);
    in_use_ -= std::min(in_use_, n);
  }
  changed_.notify_all();
}

std::uint64_t ConnectionBudget::free() const {
  std::lock_guard lk(m_);
  // More can be in use than allowed after the capacity was lowered: 8 in use of 4 gives 0 free.
  return in_use_ >= capacity_ ? 0 : capacity_ - in_use_;
}

std::uint64_t ConnectionBudget::capacity() const {
  std::lock_guard lk(m_);
  return capacity_;
}

std::uint64_t ConnectionBudget::in_use() const {
  std::lock_guard lk(m_);
  return in_use_;
}

void ConnectionBudget::set_capacity(std::uint64_t capacity) {
  {
    std::lock_guard lk(m_);
    capacity_ = std::max<std::uint64_t>(capacity, 1);
  }
  changed_.notify_all();
}

TransferAdmission::TransferAdmission(std::shared_ptr<StageOperation> op) : op_(std::move(op)) {}

TransferAdmission& TransferAdmission::operator=(TransferAdmission&& o) noexcept {
  if (this != &o) {
    // The admission held so far is given back first, or its transfer would stay counted.
    release();
    op_ = std::move(o.op_);
  }
  return *this;
}

TransferAdmission::~TransferAdmission() { release(); }

void TransferAdmission::release() {
  if (!op_) return;
  auto g = op_->admission_.lock();
  if (g->running > 0) --g->running;
  op_.reset();
}

StageOperation::StageOperation(std::shared_ptr<traffic::TransferPacer> pacer, std::uint64_t max_connections)
    : pacer_(std::move(pacer)), connections_(std::make_shared<ConnectionBudget>(max_connections)) {}

Result<TransferAdmission, std::string> StageOperation::admit_transfer() {
  {
    auto g = admission_.lock();
    // Checked and counted under one lock, so a cancel cannot fall between the two.
    if (!g->active) return Err{std::string(kTransferCancelledText)};
    ++g->running;
  }
  return TransferAdmission(shared_from_this());
}

void StageOperation::cancel() {
  {
    auto g = admission_.lock();
    g->active = false;
  }
  cancelled_.store(true, std::memory_order_release);
}

bool StageOperation::is_active() const {
  auto g = admission_.lock();
  return g->active;
}

std::uint64_t StageOperation::running_transfers() const {
  auto g = admission_.lock();
  return g->running;
}

void StageOperation::add_extra_sources(std::vector<nlohmann::ordered_json> sources) {
  std::lock_guard lk(sources_m_);
  for (auto& s : sources) extra_sources_.push_back(std::move(s));
}

std::vector<nlohmann::ordered_json> StageOperation::extra_sources() const {
  std::lock_guard lk(sources_m_);
  return extra_sources_;
}

}  // namespace gpuz::staging
