/*
 * Keeps one process-wide optional string behind a reader-writer lock: the setter trims and
 * replaces it, and each read returns its own copy.
 */
#include "release_base.hpp"

#include <shared_mutex>

namespace gpuz {

namespace {
struct Slot {
  std::shared_mutex m;
  std::optional<std::string> value;
};
Slot& slot() {
  // Never deleted, so a call during static destruction still finds a live lock.
  static auto* s = new Slot();
  return *s;
}
}  // namespace

void set_release_base(std::optional<std::string> base) {
  if (base) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    if (base->empty()) base.reset();
  }
  auto& s = slot();
  std::unique_lock lk(s.m);
  s.value = std::move(base);
}

std::optional<std::string> release_base() {
  auto& s = slot();
  std::shared_lock lk(s.m);
  return s.value;
}

}  // namespace gpuz
