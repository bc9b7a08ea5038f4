/*
 * Gives handler errors their outward text, copies a session context for longer-lived work, and
 * maps command names to modules. The registry checks its whole list in the constructor and throws
 * on the first breach, so lookups afterwards are plain scans that need no checks of their own.
 */
#include "module.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace gpuz {

ModuleError ModuleError::owns_no_command(std::string_view module, std::string_view command) {
  return unavailable(fmt::format("{} owns no command {}", module, command));
}

std::string ModuleError::display() const {
  switch (kind_) {
    case Kind::Unavailable: return fmt::format("capability unavailable: {}", text_);
    case Kind::BadPayload: return fmt::format("bad payload: {}", text_);
    case Kind::Failed:
    case Kind::Internal: return text_;
  }
  return text_;
}

std::shared_ptr<const ModuleContext> clone_module_context(const ModuleContext& ctx) {
  return std::make_shared<const ModuleContext>(ctx);
}

ModuleRegistry::ModuleRegistry(std::vector<std::shared_ptr<const Module>> modules) : modules_(std::move(modules)) {
  std::ptrdiff_t last_slot = -1;
  std::set<std::string_view> seen_commands;
  for (const auto& m : modules_) {
    if (!m) throw std::logic_error("module registry: empty module slot");
    auto it = std::find(kModuleOrder.begin(), kModuleOrder.end(), m->name());
    if (it == kModuleOrder.end()) throw std::logic_error(fmt::format("module registry: unknown module {}", m->name()));
    auto slot = it - kModuleOrder.begin();
    // Slots must rise strictly, but gaps are fine: led (7) then registry (10) passes, while host
    // (8) then led (7), or led twice, throws. Starting from -1 lets slot 0 through.
    if (slot <= last_slot)
      throw std::logic_error(fmt::format("module registry: {} registered out of order or twice", m->name()));
    last_slot = slot;
    for (auto c : m->commands()) {
      if (c == kHostStatusCommand)
        throw std::logic_error(fmt::format("module registry: {} lists {}", m->name(), kHostStatusCommand));
      if (!seen_commands.insert(c).second)
        throw std::logic_error(fmt::format("module registry: command {} listed twice ({})", c, m->name()));
    }
  }
}

const Module* ModuleRegistry::find(std::string_view command) const {
  for (const auto& m : modules_) {
    for (auto c : m->commands()) {
      // The constructor has refused duplicate commands, so the first match is the sole one and the
      // scan order does not affect the answer.
      if (c == command) return m.get();
    }
  }
  return nullptr;
}

}  // namespace gpuz
