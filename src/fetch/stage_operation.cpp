/*
 * Holds the shared state of running stage operations: a connection budget, counted transfer
 * admissions, cancellation, the end state, and a registry that finds operations by id. Coroutines
 * wait by one pattern throughout: take a ticket from a signal, check the condition under its lock,
 * then wait on that ticket, while whoever changes the condition notifies after unlocking. A
 * transfer runs between admit_transfer and the release of its TransferAdmission. To wind down,
 * cancel stops new admissions, wait_idle waits for the admitted ones, and finish unregisters the
 * operation and gives up the target lock.
 */
#include "fetch/stage_operation.hpp"

#include <algorithm>

namespace gpuz::fetch {

// A capacity of 0 is raised to 1, since otherwise take_one could never succeed and its callers
// would wait for ever.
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
    // Waking is no promise of a slot: all waiters may be woken for one free connection, so the
    // loop checks again with a new ticket.
    co_await changed_.wait(ticket);
  }
}

bool ConnectionBudget::try_take(std::uint64_t n) {
  std::lock_guard lk(m_);
  // Written as a subtraction so that a huge n cannot overflow a sum; the first test keeps
  // capacity_ - n from wrapping. With capacity 8 and 6 in use, 2 more fit and 3 do not. It takes
  // all n or nothing.
  if (n > capacity_ || in_use_ > capacity_ - n) return false;
  in_use_ += n;
  return true;
}

void ConnectionBudget::give_back(std::uint64_t n) {
  {
    std::lock_guard lk(m_);
    // Clamped, so returning more than is in use ends at 0 instead of wrapping round.
    in_use_ -= std::min(in_use_, n);
  }
  changed_.notify_all();
}

std::uint64_t ConnectionBudget::free() const {
  std::lock_guard lk(m_);
  // in_use_ can exceed the capacity after set_capacity lowered it; that counts as nothing free,
  // not as a negative number.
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
    // Connections already taken are not revoked. A lower limit takes effect as they are given
    // back, a higher one at once through the wake-up below.
    capacity_ = std::max<std::uint64_t>(capacity, 1);
  }
  changed_.notify_all();
}

TransferAdmission::TransferAdmission(std::shared_ptr<StageOperation> op) : op_(std::move(op)) {}

TransferAdmission& TransferAdmission::operator=(TransferAdmission&& o) noexcept {
  if (this != &o) {
    // The admission held so far is given back first; overwriting op_ without this would leave its
    // transfer counted and wait_idle waiting.
    release();
    op_ = std::move(o.op_);
  }
  return *this;
}

TransferAdmission::~TransferAdmission() { release(); }

void TransferAdmission::release() {
  // An empty op_ means already released or moved from, which makes repeated calls harmless to the
  // count.
  if (!op_) return;
  {
    auto g = op_->admission_.lock();
    if (g->running > 0) --g->running;
  }
  // Notified after the lock is dropped and before op_ is reset, as this pointer may be the last
  // one keeping the operation and its signal alive.
  op_->work_signal_.notify_all();
  op_.reset();
}

cache::ModelTarget model_target_of(const StageTarget& target) {
  return cache::ModelTarget{target.repo_id, target.storage == StorageTarget::Primary
                                                       ? cache::ModelTargetKind::Primary
                                                       : cache::ModelTargetKind::Shared};
}

StageOperation::StageOperation(std::shared_ptr<traffic::TransferPacer> pacer, std::uint64_t max_connections,
                               StageTarget target)
    : target_(std::move(target)),
      pacer_(std::move(pacer)),
      connections_(std::make_shared<ConnectionBudget>(max_connections)) {}

awaitable<void> StageOperation::cancelled() {
  for (;;) {
    auto ticket = cancel_signal_.ticket();
    if (is_cancelled()) co_return;
    co_await cancel_signal_.wait(ticket);
  }
}

// Zero is lasting only after cancel: while the operation is active, another transfer may be
// admitted right after this returns.
awaitable<void> StageOperation::wait_idle() {
  for (;;) {
    auto ticket = work_signal_.ticket();
    if (running_transfers() == 0) co_return;
    co_await work_signal_.wait(ticket);
  }
}

void StageOperation::hold_target_lock(cache::ModelTargetGuard guard) {
  std::lock_guard lk(lock_slot_m_);
  lock_slot_ = std::move(guard);
}

void StageOperation::finish(const std::string& operation_id) {
  // Comes before the state changes, so whoever sees Finished can already register the same id
  // again and finds the target lock given up.
  stage_operations().unregister(operation_id, this);
  // The guard is moved out under the mutex and released after it, so lock_slot_m_ is not held
  // during the release.
  cache::ModelTargetGuard released;
  {
    std::lock_guard lk(lock_slot_m_);
    released = std::move(lock_slot_);
  }
  released.release();
  {
    std::lock_guard lk(state_m_);
    // An operation abandoned earlier keeps that state; waiters are notified either way.
    if (state_ == StageOperationState::Running) state_ = StageOperationState::Finished;
  }
  finish_signal_.notify_all();
}

void StageOperation::abandon() {
  {
    std::lock_guard lk(state_m_);
    if (state_ != StageOperationState::Running) return;
    state_ = StageOperationState::Abandoned;
  }
  finish_signal_.notify_all();
}

StageOperationState StageOperation::state() const {
  std::lock_guard lk(state_m_);
  return state_;
}

awaitable<StageOperationState> StageOperation::wait_ended() {
  for (;;) {
    auto ticket = finish_signal_.ticket();
    if (auto s = state(); s != StageOperationState::Running) co_return s;
    co_await finish_signal_.wait(ticket);
  }
}

Result<TransferAdmission, std::string> StageOperation::admit_transfer() {
  {
    auto g = admission_.lock();
    // Checked under the same lock that cancel takes, so each transfer is either counted before the
    // cancellation or refused after it.
    if (!g->active) return Err{std::string(cache::kTransferCancelledText)};
    ++g->running;
  }
  return TransferAdmission(shared_from_this());
}

void StageOperation::cancel() {
  {
    auto g = admission_.lock();
    // Both flags change under one lock; admissions look at active, while cancelled() waits for the
    // change of cancelled_ and is woken below.
    g->active = false;
    cancelled_.store(true, std::memory_order_release);
  }
  cancel_signal_.notify_all();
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

namespace {

// Two origin sources always match, as the kind alone identifies them; peers are compared by base
// URL and upstream sources by URL.
bool same_source(const ModelSourceRef& a, const ModelSourceRef& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ModelSourceRef::Kind::Origin: return true;
    case ModelSourceRef::Kind::Peer: return a.base_url == b.base_url;
    case ModelSourceRef::Kind::Upstream: return a.url == b.url;
  }
  return false;
}

std::optional<ModelSourceRef> read_source(const nlohmann::ordered_json& v) {
  auto r = read_model_source_ref(json::Node(v));
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

std::size_t StageOperation::add_new_extra_sources(const std::vector<nlohmann::ordered_json>& sources) {
  std::lock_guard lk(sources_m_);
  std::size_t added = 0;
  for (const auto& v : sources) {
    const auto given = read_source(v);
    // An entry that cannot be read as a source has nothing to compare and is appended. Since the
    // loop checks the growing list, a readable duplicate within the given sources is dropped as
    // well.
    const bool present = given && std::any_of(extra_sources_.begin(), extra_sources_.end(), [&](const auto& e) {
                           const auto listed = read_source(e);
                           return listed && same_source(*listed, *given);
                         });
    if (present) continue;
    extra_sources_.push_back(v);
    ++added;
  }
  return added;
}

std::vector<nlohmann::ordered_json> StageOperation::extra_sources() const {
  std::lock_guard lk(sources_m_);
  return extra_sources_;
}

StageOperationRegistry::Registered StageOperationRegistry::register_operation(const std::string& id,
                                                                            std::shared_ptr<StageOperation> op) {
  auto g = entries_.lock();
  if (g.poisoned()) return Registered::Unavailable;
  // The running operation under that id stays in place; the caller's one is not stored.
  if (g->contains(id)) return Registered::AlreadyRunning;
  g->emplace(id, std::move(op));
  return Registered::Inserted;
}

std::shared_ptr<StageOperation> StageOperationRegistry::find(const std::string& id) {
  auto g = entries_.lock();
  if (g.poisoned()) return nullptr;
  auto it = g->find(id);
  return it == g->end() ? nullptr : it->second;
}

void StageOperationRegistry::unregister(const std::string& id, const StageOperation* op) {
  auto g = entries_.lock();
  if (g.poisoned()) return;
  // The pointer must match too, so a late finish of an old operation cannot remove a newer one
  // registered under the same id.
  if (auto it = g->find(id); it != g->end() && it->second.get() == op) g->erase(it);
}

std::vector<std::pair<std::string, std::shared_ptr<StageOperation>>> StageOperationRegistry::snapshot() {
  auto g = entries_.lock();
  if (g.poisoned()) return {};
  return {g->begin(), g->end()};  // std::map keeps ids in byte order
}

std::optional<bool> StageOperationRegistry::writes_target(const StageTarget& target) {
  auto g = entries_.lock();
  // An empty result means the registry cannot tell, which callers must keep apart from false.
  if (g.poisoned()) return std::nullopt;
  return std::any_of(g->begin(), g->end(), [&](const auto& e) { return e.second->target() == target; });
}

void StageOperationRegistry::with_entries(
    const std::function<void(std::map<std::string, std::shared_ptr<StageOperation>>&)>& fn) {
  // The map stays locked while fn runs, and fn may change it in place.
  auto g = entries_.lock();
  fn(*g);
}

StageOperationRegistry& stage_operations() {
  // Never destroyed: a cleanup still finishing an operation during exit must find it.
  static auto* registry = new StageOperationRegistry();
  return *registry;
}

}  // namespace gpuz::fetch
