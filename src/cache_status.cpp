/*
 * Keeps one process-wide pair of status and digest behind a poisonable lock; a publish replaces
 * both.
 */
#include "cache_status.hpp"

#include "base/poison.hpp"

namespace gpuz {

namespace {

struct CacheStatusSlot {
  nlohmann::ordered_json status;
  std::string digest;
};

PoisonMutex<CacheStatusSlot>& slot() {
  static auto* s = new PoisonMutex<CacheStatusSlot>();
  return *s;
}

}  // namespace

void publish_cache_status(nlohmann::ordered_json status, std::string digest) {
  auto g = slot().lock();
  g->status = std::move(status);
  g->digest = std::move(digest);
  // Both fields are fresh by now, so an earlier poisoning no longer matters.
  g.clear_poison();
}

std::string cache_status_digest() {
  auto g = slot().lock();
  if (g.poisoned()) return {};
  return g->digest;
}

}  // namespace gpuz
