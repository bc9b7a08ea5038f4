// The worker's own requests to the controller that wait for an answer: each
// requester registers a one-shot reply slot under a fresh request id before it sends
// its request, and the inbound dispatch hands the controller's answer to that slot.
#pragma once

#include "base/poison.hpp"
#include "base/sync.hpp"

#include <map>
#include <string>
#include <vector>

namespace gpuz {

template <class T>
class PendingReplies;

// The requester's side of one pending request. Dropping it removes the table entry,
// so an answer that arrives after the requester stopped waiting is recognised as late.
template <class T>
class PendingRequest {
 public:
  PendingRequest(PendingReplies<T>* table, std::string id, typename ReplySlot<T>::Receiver rx)
      : table_(table), id_(std::move(id)), rx_(std::move(rx)) {}
  PendingRequest(PendingRequest&& o) noexcept : table_(std::exchange(o.table_, nullptr)), id_(std::move(o.id_)), rx_(std::move(o.rx_)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (table_) table_->remove(id_);
  }

  const std::string& id() const { return id_; }
  // The answer, or nothing when the deadline passed first. The request is closed
  // when the wait ends without an answer: one arriving later is late (and warned
  // about), even while this object still exists.
  awaitable<std::optional<T>> wait_until(Clock::time_point deadline) {
    auto v = co_await rx_.receive_until(deadline);
    if (v || !table_) co_return v;
    const bool was_open = table_->remove(id_);
    table_ = nullptr;
    // Not there any more: the answer was handed over (under the table's lock) just
    // as the deadline passed, and is in the slot.
    if (!was_open) co_return co_await rx_.receive_until(Clock::now());
    co_return std::nullopt;
  }

 private:
  PendingReplies<T>* table_;
  std::string id_;
  typename ReplySlot<T>::Receiver rx_;
};

// A process-wide table from request id to reply slot.
template <class T>
class PendingReplies {
 public:
  PendingRequest<T> insert(std::string id) {
    auto [tx, rx] = ReplySlot<T>::make();
    {
      auto g = table_.lock();
      g->insert_or_assign(id, std::move(tx));
    }
    return PendingRequest<T>(this, std::move(id), std::move(rx));
  }

  // True when the entry was still there.
  bool remove(const std::string& id) {
    auto g = table_.lock();
    return g->erase(id) > 0;
  }

  // Removes the entry of `id` and hands it the value. False when the table's lock is
  // poisoned, no entry has that id, or the requester no longer waits.
  // The value is handed over under the table's lock, so that a requester whose wait
  // ends at that moment either finds its entry (no answer came) or the answer.
  bool complete(const std::string& id, T value) {
    auto g = table_.lock();
    if (g.poisoned()) return false;
    auto it = g->find(id);
    if (it == g->end()) return false;
    typename ReplySlot<T>::Sender tx = std::move(it->second);
    g->erase(it);
    return tx.send(std::move(value));
  }

  std::size_t size() {
    auto g = table_.lock();
    return g->size();
  }

 private:
  PoisonMutex<std::map<std::string, typename ReplySlot<T>::Sender>> table_;
};

// One model the controller allows to be evicted.
struct EvictionAllowedModel {
  std::string hf_repo;
  std::optional<std::string> revision;
};
using EvictionAdvice = std::vector<EvictionAllowedModel>;

// The controller's answer to a transfer grant refresh: a new grant or its error text.
struct GrantRefreshReply {
  enum class Kind { Grant, Error } kind = Kind::Grant;
  std::string text;
};

// Answers to "worker:eviction_advice_request".
PendingReplies<EvictionAdvice>& eviction_advice_table();
// Answers to "worker:transfer_grant_refresh_request".
PendingReplies<GrantRefreshReply>& grant_refresh_table();

}  // namespace gpuz
