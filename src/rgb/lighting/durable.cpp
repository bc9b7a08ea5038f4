/*
 * Puts saved LED effects back onto the cards and gives a default effect to cards that have none.
 * Both paths read the saved entries, match them to the current inventory, discover a controller,
 * check the colours and write to the hardware; only then is the effect recorded in the shared LED
 * state under the GPU index. The default path works under the hardware lock and saves what it
 * applied in one go at the end. A problem with one card does not keep the others from their turn.
 */
#include "rgb/lighting/durable.hpp"

#include "base/log.hpp"
#include "gpu/pci_bus_id.hpp"
#include "node/local_state.hpp"
#include "rgb/lighting/sessions.hpp"
#include "rgb/lighting/targets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace gpuz::rgb::lighting {

namespace {

constexpr std::string_view kDurableLog = "gpu_zorvane_worker::led";

constexpr std::array<std::string_view, 3> kPresetOrder = {"rainbow", "static", "direct"};
constexpr Rgb kPresetColor = {0x00, 0x50, 0xff};
constexpr std::uint8_t kPresetSpeed = 50;
constexpr std::uint8_t kPresetBrightness = 100;

}  // namespace

// The lock is released on return, so callers do not hold it during bus transfers. A failed load
// fails the whole call, whereas a bad entry only adds a text: if entry 1 of three is broken, the
// result has two effects and one error.
Result<DurableLedEffects, std::string> read_durable_led_effects(const std::filesystem::path& manifest_path) {
  auto guard = worker_state_lock().lock();
  if (guard.poisoned()) return Err{std::string("worker state lock poisoned")};
  auto state = load_worker_state(worker_state_path(manifest_path));
  if (!state) return Err{state.error().message()};
  DurableLedEffects out;
  for (std::size_t i = 0; i < state->ledEffects.size(); ++i) {
    auto read = persisted_led_effect_from_json(state->ledEffects[i]);
    if (!read) {
      out.entry_errors.push_back(fmt::format("LED state entry {}: {}", i, read.error().message));
      continue;
    }
    auto restored = restore_led_effect(*read);
    if (!restored) {
      out.entry_errors.push_back(fmt::format("LED state entry {}: {}", i, restored.error().message()));
      continue;
    }
    out.effects.push_back(std::move(restored).value());
  }
  return out;
}

Result<SavedEffectMatch, std::string> match_saved_effect(const LedGpuIdentity& saved,
                                                         const std::vector<gpu::GpuInventoryEntry>& inventory) {
  const gpu::GpuInventoryEntry* found = nullptr;
  for (const auto& e : inventory) {
    // A saved uuid is the sole criterion: if no card has it, the match fails even when another
    // card sits at the saved address.
    if (saved.uuid) {
      if (led_uuid_of(e) == saved.uuid) {
        found = &e;
        break;
      }
      continue;
    }
    auto id = led_identity_of(e);
    // Without a uuid, address, name and vendor must all agree, so a different model in the same
    // slot does not inherit the effect.
    if (id && id->pciBdf == saved.pciBdf && id->gpuName == saved.gpuName && id->vendor == saved.vendor) {
      found = &e;
      break;
    }
  }
  if (!found) {
    return Err{fmt::format("saved GPU identity is not present (uuid={}, pciBdf={})", debug_optional_text(saved.uuid),
                           saved.pciBdf)};
  }
  // Uses the found card's present bus id, not the saved one, so a card matched by uuid is still
  // reached after moving to another slot.
  auto pci = gpu::sysfs_pci_address_from_nvml(found->pci_bus_id);
  if (!pci) return Err{fmt::format("GPU {} has no usable PCI bus id", found->index)};
  return SavedEffectMatch{found->index, std::move(*pci)};
}

Result<std::size_t, std::string> replay_durable_led_effects(const std::vector<gpu::GpuInventoryEntry>& inventory,
                                                            const LedRuntimeRegistry& registry,
                                                            const std::filesystem::path& manifest_path,
                                                            const rgb::RgbHardware& hw) {
  auto durable = read_durable_led_effects(manifest_path);
  if (!durable) return Err{std::move(durable).error()};
  for (const auto& e : durable->entry_errors) log::warn(kDurableLog, "ignoring invalid durable LED state entry", {{"error", e}});
  std::size_t count = 0;
  for (const auto& [identity, request] : durable->effects) {
    auto put_back = [&, &identity = identity, &request = request]() -> Result<std::uint32_t, std::string> {
      auto match = match_saved_effect(identity, inventory);
      if (!match) return Err{std::move(match).error()};
      auto found = rgb::discover_rgb_controller(match->pci_address, hw);
      if (!found) return Err{found.error().message()};
      // The controller closes when this scope ends, whatever happened.
      rgb::RgbControllerHandle controller = std::move(found).value();
      // Checked against the effects of the controller found now, before the effect is applied; the
      // state below keeps the request as saved, not the checked form.
      auto checked = rgb::check_effect_colors(request, controller->effects());
      if (!checked) return Err{checked.error().message()};
      if (auto applied = controller->apply_effect(*checked); !applied) return Err{applied.error().message()};
      return match->gpu_index;
    };
    auto done = put_back();
    if (!done) {
      log::warn(kDurableLog, "could not replay durable LED effect",
                {{"gpu_uuid", identity.uuid.value_or("")}, {"pci_bdf", identity.pciBdf}, {"error", done.error()}});
      continue;
    }
    // Reached only after apply_effect succeeded. If two entries match one GPU, the later replaces
    // the earlier here, while the count rises by two.
    registry.led_state->lock()->lastEffects[*done] = request;
    ++count;
  }
  return count;
}

std::optional<LedEffectRequest> default_preset_request(const std::vector<rgb::RgbEffectInfo>& effects) {
  for (std::string_view key : kPresetOrder) {
    auto it = std::find_if(effects.begin(), effects.end(), [&](const rgb::RgbEffectInfo& e) { return e.key == key; });
    if (it == effects.end()) continue;
    // A static or direct effect that takes no colour is skipped; rainbow is accepted without one.
    if (key != "rainbow" && it->max_colors < 1) continue;
    LedEffectRequest r;
    r.effect = std::string(key);
    // With min_colors 0 and max_colors 1 this gives one colour; with min_colors 2 it gives the
    // same colour twice.
    if (it->max_colors >= 1) r.colors.assign(std::max<std::size_t>(it->min_colors, 1), kPresetColor);
    if (it->takes_speed) r.speed = kPresetSpeed;
    if (it->takes_brightness) r.brightness = kPresetBrightness;
    if (it->takes_direction) r.direction = LedDirection::Right;
    return r;
  }
  return std::nullopt;
}

void apply_default_led_preset(PoisonMutex<LedState>& state, std::mutex& hardware_lock,
                              const std::vector<gpu::GpuInventoryEntry>& inventory,
                              const std::optional<std::vector<std::uint32_t>>& only,
                              const std::filesystem::path& manifest_path, const rgb::RgbHardware& hw) {
  auto durable = read_durable_led_effects(manifest_path);
  // Without the saved entries there is no telling which cards already have an effect, and a preset
  // could overwrite one, so nothing is applied.
  if (!durable) {
    log::warn(kDurableLog, "could not read durable LED state; no default preset applied", {{"error", durable.error()}});
    return;
  }
  std::set<std::uint32_t> saved;
  for (const auto& [identity, request] : durable->effects) {
    // A card with a saved effect is excluded even if its replay failed; entries for absent cards
    // exclude nothing.
    if (auto m = match_saved_effect(identity, inventory)) saved.insert(m->gpu_index);
  }
  std::vector<const gpu::GpuInventoryEntry*> candidates;
  for (const auto& e : inventory) {
    if (saved.contains(e.index)) continue;
    // No list means no restriction; an empty list leaves no candidates.
    if (only && std::find(only->begin(), only->end(), e.index) == only->end()) continue;
    candidates.push_back(&e);
  }
  if (candidates.empty()) return;

  // Held to the end of the function, including the save. The state lock is taken inside it for
  // short moments, so code that holds the state lock must not wait for this one.
  std::lock_guard hardware(hardware_lock);
  std::vector<std::pair<LedGpuIdentity, LedEffectRequest>> given;
  for (const gpu::GpuInventoryEntry* e : candidates) {
    auto identity = led_identity_of(*e);
    if (!identity) continue;
    auto found = rgb::discover_rgb_controller(identity->pciBdf, hw);
    if (!found) continue;
    rgb::RgbControllerHandle controller = std::move(found).value();
    {
      // Checked only now because a locate or effect may have begun while this call waited for the
      // hardware lock. The block frees the state lock before the effect is applied.
      auto s = state.lock();
      if (s->activeLocates.contains(e->index) || s->lastEffects.contains(e->index)) continue;
    }
    auto request = default_preset_request(controller->effects());
    if (!request) continue;
    auto checked = rgb::check_effect_colors(*request, controller->effects());
    if (!checked) {
      log::warn(kDurableLog, "could not apply the default LED preset",
                {{"gpu_index", e->index}, {"error", checked.error().message()}});
      continue;
    }
    if (auto applied = controller->apply_effect(*checked); !applied) {
      log::warn(kDurableLog, "could not apply the default LED preset",
                {{"gpu_index", e->index}, {"error", applied.error().message()}});
      continue;
    }
    state.lock()->lastEffects[e->index] = *request;
    given.emplace_back(std::move(*identity), std::move(*request));
  }
  if (given.empty()) return;
  // A failed save only warns: the effects stay applied and the state keeps its entries.
  if (auto stored = upsert_persisted_led_effects(manifest_path, given); !stored) {
    log::warn(kDurableLog, "default LED preset applied but could not be saved", {{"error", stored.error()}});
  } else {
    log::info(kDurableLog, "default LED preset applied to cards without one", {{"count", given.size()}});
  }
}

void refresh_default_preset(PoisonMutex<LedState>& state, std::mutex& hardware_lock,
                            const std::vector<gpu::GpuInventoryEntry>& inventory, const LedDiscoverySnapshot& snapshot,
                            const std::filesystem::path& manifest_path, const rgb::RgbHardware& hw) {
  std::vector<std::uint32_t> indices = controllable_gpu_indices(snapshot, inventory);
  {
    // With cards 0, 1 and 2 controllable, 1 being located and 2 having an effect, only 0 remains.
    // The scope must close before the call below, which locks the state itself.
    auto s = state.lock();
    std::erase_if(indices, [&](std::uint32_t i) { return s->activeLocates.contains(i) || s->lastEffects.contains(i); });
  }
  if (indices.empty()) return;
  apply_default_led_preset(state, hardware_lock, inventory, indices, manifest_path, hw);
}

}  // namespace gpuz::rgb::lighting
