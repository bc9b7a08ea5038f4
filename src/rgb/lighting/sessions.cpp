/*
 * Carries out the locate, clear and effect operations on LED controllers and writes applied
 * effects to the worker state file. A locate moves its open controller into `activeLocates`, where
 * it stays until a clear restores the card and erases the entry. An effect goes through
 * `prepare_led_controller`, which refuses a GPU being located, then `apply_led_effect`, then the
 * save. The batch form runs the same two steps on threads, with a join after each, and builds its
 * answer and its save from the collected results. Start, single effect and batch take the hardware
 * lock themselves; the clear and prepare functions rely on their caller holding it.
 */
#include "rgb/lighting/sessions.hpp"

#include "base/log.hpp"
#include "node/local_state.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <optional>

namespace gpuz::rgb::lighting {

namespace {

constexpr std::string_view kSessionsLog = "gpu_zorvane_worker::led";

Json locate_result(std::uint32_t gpu_index, const rgb::RgbController& c, bool preset_known) {
  Json r = Json::object();
  r["ok"] = true;
  r["gpuIndex"] = gpu_index;
  r["intent"] = "locate";
  r["vendor"] = c.vendor_key();
  r["chip"] = c.chip_name();
  r["zones"] = c.zone_count();
  r["restoreCapability"] = c.restore_capability();
  r["restorePresetKnown"] = preset_known;
  // 0xCC is 204 and 204 / 255 = 0.8, so the colour already contains the brightness of 80 reported
  // below. Both are literals and must be changed together with `kLocateColor`.
  r["color"] = "cccccc";
  r["brightness"] = 80;
  r["animation"] = "static";
  return r;
}

Json clear_result(std::uint32_t gpu_index) {
  Json r = Json::object();
  r["ok"] = true;
  r["gpuIndex"] = gpu_index;
  r["intent"] = "clear";
  return r;
}

// A barrier that the caller can break: a card thread then returns without
// touching its card. Its size is fixed when it is made.
class BreakableBarrier {
 public:
  explicit BreakableBarrier(std::size_t parties) : waiting_for_(parties) {}

  // True when every party arrived; false when the barrier was broken.
  bool arrive_and_wait() {
    std::unique_lock lk(m_);
    // The last arrival wakes the others: with 2 parties the first call lowers the count to 1 and
    // waits, the second lowers it to 0 and notifies. The test for a positive count keeps the
    // unsigned value from wrapping.
    if (!broken_ && waiting_for_ > 0 && --waiting_for_ == 0) cv_.notify_all();
    cv_.wait(lk, [&] { return broken_ || waiting_for_ == 0; });
    // A break wins over a full count, so a thread that wakes after `break_barrier` gets false even
    // if every party had arrived.
    return !broken_;
  }

  void break_barrier() {
    std::lock_guard lk(m_);
    broken_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t waiting_for_;
  bool broken_ = false;
};

// The index is a Json value rather than a number so that a panicked thread, which stands for no
// single card, can be reported with null.
Json failed_element(Json gpu_index, std::string error) {
  Json r = Json::object();
  r["gpuIndex"] = std::move(gpu_index);
  r["ok"] = false;
  r["error"] = std::move(error);
  return r;
}

Json ok_element(std::uint32_t gpu_index) {
  Json r = Json::object();
  r["gpuIndex"] = gpu_index;
  r["ok"] = true;
  return r;
}

// Joins every thread in start order; gives each one's panic text.
std::vector<std::optional<std::string>> join_all(std::vector<JoinableThread>& threads) {
  std::vector<std::optional<std::string>> out;
  out.reserve(threads.size());
  for (auto& t : threads) out.push_back(t.join());
  return out;
}

}  // namespace

ModuleError led_module_error(const rgb::RgbError& e) {
  switch (e.kind()) {
    case rgb::RgbError::Kind::NoController:
      return ModuleError::unavailable(e.detail());
    case rgb::RgbError::Kind::InvalidColor:
      return ModuleError::bad_payload(e.detail());
    case rgb::RgbError::Kind::I2c:
    case rgb::RgbError::Kind::Unsupported:
      // These kinds share the failure below with its full display text. The switch has no default,
      // so a compiler can warn when a new kind is not handled.
      break;
  }
  return ModuleError::failed(e.message());
}

Result<void, ModuleError> clear_other_locates(PoisonMutex<LedState>& state, std::uint32_t keep) {
  std::vector<std::uint32_t> others;
  {
    // The indices are copied out and the lock released first, because `clear_locate` takes the
    // same lock and erases from the map being walked here.
    auto s = state.lock();
    for (const auto& [index, entry] : s->activeLocates) {
      if (index != keep) others.push_back(index);
    }
  }
  for (std::uint32_t index : others) {
    auto cleared = clear_locate(state, index);
    // Locates cleared before the failure stay cleared; the failing one and those after it remain
    // active.
    if (!cleared) return Err{std::move(cleared).error()};
  }
  return {};
}

ModuleResult start_locate(std::uint32_t gpu_index, const std::string& pci_address, std::mutex& hardware_lock,
                          PoisonMutex<LedState>& state, const rgb::RgbHardware& hw) {
  std::lock_guard hardware(hardware_lock);
  if (auto cleared = clear_other_locates(state, gpu_index); !cleared) return Err{std::move(cleared).error()};
  {
    // Already located: light it again and keep the first snapshot, so the clear
    // still brings back what was there before the first locate.
    auto s = state.lock();
    // The state lock is kept during the hardware write because `entry` refers into the map and its
    // controller is owned there.
    if (auto it = s->activeLocates.find(gpu_index); it != s->activeLocates.end()) {
      ActiveLocate& entry = it->second;
      if (auto lit = entry.controller->set_static_color(kLocateColor); !lit) return Err{led_module_error(lit.error())};
      return locate_result(gpu_index, *entry.controller, entry.restore_preset.has_value());
    }
  }
  auto found = rgb::discover_rgb_controller(pci_address, hw);
  if (!found) return Err{led_module_error(found.error())};
  rgb::RgbControllerHandle controller = std::move(found).value();
  if (auto cleared = clear_other_locates(state, gpu_index); !cleared) return Err{std::move(cleared).error()};

  std::optional<LedEffectRequest> preset;
  {
    auto s = state.lock();
    if (auto it = s->lastEffects.find(gpu_index); it != s->lastEffects.end()) {
      // The preset is kept only if this controller accepts it. Otherwise it stays empty and the
      // later clear falls back to the snapshot.
      if (rgb::check_effect_colors(it->second, controller->effects())) preset = it->second;
    }
  }
  // The snapshot has to be taken before the locate colour is written, or the clear would restore
  // the locate colour. If it fails, the card has not been lit and no entry is recorded.
  auto snapshot = controller->snapshot();
  if (!snapshot) return Err{led_module_error(snapshot.error())};
  // The outcome is only examined after the entry is stored, since a failed write may still have
  // changed some of the lights.
  auto lit = controller->set_static_color(kLocateColor);
  // Built here because the controller is moved into the map below and the pointer is empty
  // afterwards.
  Json result = locate_result(gpu_index, *controller, preset.has_value());
  {
    auto s = state.lock();
    s->activeLocates[gpu_index] = ActiveLocate{std::move(snapshot).value(), std::move(preset), std::move(controller)};
  }
  if (!lit) return Err{led_module_error(lit.error())};
  return result;
}

ModuleResult clear_locate(PoisonMutex<LedState>& state, std::uint32_t gpu_index) {
  auto s = state.lock();
  auto it = s->activeLocates.find(gpu_index);
  // Clearing a GPU that is not located counts as success with a note, so callers may clear without
  // checking first.
  if (it == s->activeLocates.end()) {
    Json r = clear_result(gpu_index);
    r["note"] = "no active locate";
    return r;
  }
  ActiveLocate& entry = it->second;
  // A known last effect is preferred to the raw snapshot. For example, a GPU that last received
  // "rainbow" gets that effect applied again, while one with no recorded effect gets its saved
  // light state back.
  if (entry.restore_preset) {
    auto checked = rgb::check_effect_colors(*entry.restore_preset, entry.controller->effects());
    if (!checked) return Err{led_module_error(checked.error())};
    if (auto applied = entry.controller->apply_effect(*checked); !applied) return Err{led_module_error(applied.error())};
  } else {
    if (auto restored = entry.controller->restore(entry.snapshot); !restored) {
      return Err{led_module_error(restored.error())};
    }
  }
  // This must come last: erasing destroys `entry` together with its controller, and the error
  // returns above depend on the entry still being there for another attempt.
  s->activeLocates.erase(it);
  return clear_result(gpu_index);
}

Result<rgb::RgbControllerHandle, ModuleError> prepare_led_controller(PoisonMutex<LedState>& state,
                                                                     std::uint32_t gpu_index,
                                                                     const std::string& pci_address,
                                                                     const rgb::RgbHardware& hw) {
  {
    // The state lock covers only this check and is released before the slow discovery. The GPU
    // cannot become located in between as long as the caller holds the hardware lock, which
    // `start_locate` also needs.
    auto s = state.lock();
    if (s->activeLocates.contains(gpu_index)) {
      return Err{ModuleError::failed(
          fmt::format("GPU {} is being located; clear locate before applying an effect", gpu_index))};
    }
  }
  auto found = rgb::discover_rgb_controller(pci_address, hw);
  if (!found) return Err{led_module_error(found.error())};
  return std::move(found).value();
}

ModuleResult apply_led_effect(PoisonMutex<LedState>& state, std::uint32_t gpu_index,
                              rgb::RgbControllerHandle controller, const LedEffectRequest& request) {
  auto checked = rgb::check_effect_colors(request, controller->effects());
  if (!checked) return Err{led_module_error(checked.error())};
  if (auto applied = controller->apply_effect(*checked); !applied) return Err{led_module_error(applied.error())};
  // Reached only after the hardware accepted the effect, so a failed attempt leaves the previous
  // last effect in place. The request is stored as it came, not in its checked form, so a later
  // clear can check it against the controller again.
  state.lock()->lastEffects[gpu_index] = request;
  Json r = Json::object();
  r["ok"] = true;
  r["gpuIndex"] = gpu_index;
  r["intent"] = "effect";
  r["effect"] = request.effect;
  r["vendor"] = controller->vendor_key();
  r["chip"] = controller->chip_name();
  return r;
}

ModuleResult apply_gpu_effect(std::uint32_t gpu_index, const std::string& pci_address, const LedGpuIdentity& identity,
                              const LedEffectRequest& request, const std::filesystem::path& manifest_path,
                              std::mutex& hardware_lock, PoisonMutex<LedState>& state, const rgb::RgbHardware& hw) {
  std::lock_guard hardware(hardware_lock);
  auto controller = prepare_led_controller(state, gpu_index, pci_address, hw);
  if (!controller) return Err{std::move(controller).error()};
  auto applied = apply_led_effect(state, gpu_index, std::move(controller).value(), request);
  if (!applied) return applied;
  Json r = std::move(applied).value();
  r["applied"] = true;
  // Saving while the hardware lock is still held keeps saves in the same order as the light
  // changes. A failed save is reported in the result and not as an error, because the card already
  // shows the effect.
  auto saved = upsert_persisted_led_effects(manifest_path, {{identity, request}});
  if (saved) {
    r["durable"] = true;
  } else {
    log::warn(kSessionsLog, "LED effect applied but local state could not be saved", {{"error", saved.error()}});
    r["durable"] = false;
    r["persistenceError"] = saved.error();
  }
  return r;
}

Result<Json, std::string> run_led_session(const LedBatchRequest& batch, const rgb::RgbHardware& hw,
                                          const ThreadStarter& start_thread) {
  // Held by this thread for the whole session, on behalf of the threads it starts. They must not
  // lock it themselves: this thread waits for them in the joins, so they would block forever.
  std::lock_guard hardware(*batch.hardware_lock);
  PoisonMutex<LedState>& state = *batch.led_state;
  const std::size_t count = batch.targets.size();

  std::map<std::uint32_t, LedGpuIdentity> identities;
  // Used to find the identity for the save again from a result's GPU index. If an index occurs
  // twice, the last identity is kept.
  for (const auto& t : batch.targets) identities[t.gpu_index] = t.identity;

  // Elements on one PCI address form one group, in order of their first element;
  // a group is prepared and applied by one thread, element after element.
  std::vector<std::vector<std::size_t>> groups;
  {
    std::map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < count; ++i) {
      // A new address gets the next group number. With addresses A, B, A the groups become {0, 2}
      // and {1}.
      auto [it, fresh] = group_of.try_emplace(batch.targets[i].identity.pciBdf, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(i);
    }
  }

  // Preparation: one outcome per element, written only by its group's thread and
  // read after the join.
  using Outcome = Result<rgb::RgbControllerHandle, ModuleError>;
  // Sized before any thread starts, so the vector never reallocates and each thread writes its own
  // elements without a lock.
  std::vector<std::optional<Outcome>> outcomes(count);
  {
    std::vector<JoinableThread> threads;
    for (const auto& group : groups) {
      auto body = [&batch, &state, &hw, &outcomes, group] {
        for (std::size_t i : group) {
          const LedTarget& t = batch.targets[i];
          outcomes[i].emplace(prepare_led_controller(state, t.gpu_index, t.identity.pciBdf, hw));
        }
      };
      auto started = start_thread(std::move(body));
      if (!started) {
        // The running threads use `outcomes` and other locals by reference, so they have to finish
        // before this function returns.
        join_all(threads);
        return Err{std::move(started).error()};
      }
      threads.push_back(std::move(started).value());
    }
    const auto panics = join_all(threads);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!panics[g]) continue;
      for (std::size_t i : groups[g]) {
        // Only the elements the thread had not reached are filled in; those prepared before the
        // panic keep their controller. After this loop every outcome has a value, which the
        // dereference in the next phase depends on.
        if (!outcomes[i]) outcomes[i].emplace(Err{ModuleError::failed("LED preparation task panicked")});
      }
    }
  }

  // Effects: one thread per group with at least one prepared card; all of them
  // meet at the barrier before any card is touched.
  std::vector<std::optional<Json>> slots(count);
  std::vector<Json> appended;
  {
    struct Work {
      std::size_t slot;
      std::uint32_t gpu_index;
      rgb::RgbControllerHandle controller;
    };
    std::vector<std::vector<Work>> per_thread;
    for (const auto& group : groups) {
      std::vector<Work> work;
      for (std::size_t i : group) {
        Outcome& o = *outcomes[i];
        if (o) {
          // `slot` remembers the position in the request, so results can be put back in order
          // whichever thread finishes first.
          work.push_back(Work{i, batch.targets[i].gpu_index, std::move(o).value()});
        } else {
          slots[i] = failed_element(batch.targets[i].gpu_index, o.error().text());
        }
      }
      // A group in which every preparation failed gets no thread and must not be counted as a
      // barrier party, or the others would wait for it forever.
      if (!work.empty()) per_thread.push_back(std::move(work));
    }
    // There must be exactly one party per thread started below. With 3 groups of which one failed
    // completely, the size is 2.
    BreakableBarrier barrier(std::max<std::size_t>(per_thread.size(), 1));
    // Each thread's results, read after the join.
    std::vector<std::vector<std::pair<std::size_t, Json>>> results(per_thread.size());
    std::vector<JoinableThread> threads;
    for (std::size_t k = 0; k < per_thread.size(); ++k) {
      auto body = [&barrier, &state, &batch, &per_thread, &results, k] {
        if (!barrier.arrive_and_wait()) return;
        for (Work& w : per_thread[k]) {
          auto applied = apply_led_effect(state, w.gpu_index, std::move(w.controller), batch.request);
          results[k].emplace_back(w.slot, applied ? ok_element(w.gpu_index)
                                                  : failed_element(w.gpu_index, applied.error().text()));
        }
      };
      auto started = start_thread(std::move(body));
      if (!started) {
        // The started threads are waiting for parties that will never come.
        barrier.break_barrier();
        join_all(threads);
        // No card has been changed at this point. With 3 parties and a third thread that does not
        // start, at most two arrive, the count stays above 0 and both leave through the broken
        // barrier.
        return Err{std::move(started).error()};
      }
      threads.push_back(std::move(started).value());
    }
    const auto panics = join_all(threads);
    for (std::size_t k = 0; k < threads.size(); ++k) {
      if (panics[k]) {
        // One element with a null index stands for the whole thread. Its partial results are not
        // used, so the slots of its cards stay empty.
        appended.push_back(failed_element(nullptr, "LED effect task panicked"));
        continue;
      }
      for (auto& [slot, r] : results[k]) slots[slot] = std::move(r);
    }
  }

  Json results = Json::array();
  // Results come out in request order, empty slots are skipped and the panic elements follow at
  // the end. The list can therefore be shorter than the list of targets.
  for (auto& s : slots) {
    if (s) results.push_back(std::move(*s));
  }
  for (auto& a : appended) results.push_back(std::move(a));

  std::vector<std::pair<LedGpuIdentity, LedEffectRequest>> pairs;
  for (const auto& r : results) {
    // Only cards that took the effect are saved. The number check keeps the conversion below valid
    // for an element without an index.
    if (!r["ok"].get<bool>() || !r["gpuIndex"].is_number_unsigned()) continue;
    auto it = identities.find(r["gpuIndex"].get<std::uint32_t>());
    if (it != identities.end()) pairs.emplace_back(it->second, batch.request);
  }
  std::optional<std::string> save_error;
  // When no card took the effect the state file is not touched. The batch's own "durable" then
  // stays true, as it says that no save failed, not that something was saved.
  if (!pairs.empty()) {
    if (auto saved = upsert_persisted_led_effects(batch.manifest_path, pairs); !saved) save_error = saved.error();
  }

  Json out = Json::object();
  out["ok"] = true;
  out["intent"] = "effect_batch";
  out["effect"] = batch.request.effect;
  out["results"] = Json::array();
  out["durable"] = !save_error.has_value();
  if (save_error) {
    log::warn(kSessionsLog, "LED effects applied but local state could not be saved", {{"error", *save_error}});
    out["persistenceError"] = *save_error;
  }
  for (auto& r : results) {
    const bool applied = r["ok"].get<bool>();
    r["applied"] = applied;
    // All pairs go into one write, so a save error applies to each applied card alike. A card that
    // failed is never marked durable.
    r["durable"] = applied && !save_error;
  }
  out["results"] = std::move(results);
  return out;
}

Result<void, std::string> upsert_persisted_led_effects(
    const std::filesystem::path& manifest_path, const std::vector<std::pair<LedGpuIdentity, LedEffectRequest>>& pairs) {
  struct NewEntry {
    json::Value value;
    LedGpuIdentity identity;
  };
  // Every pair is converted and validated before the state is opened for change, so one bad pair
  // returns here with the saved effects untouched.
  std::vector<NewEntry> fresh;
  for (const auto& [identity, request] : pairs) {
    auto value = persist_led_effect(identity, request);
    if (!value) return Err{value.error().message()};
    auto id = validate_led_identity(identity);
    if (!id) return Err{id.error()};
    fresh.push_back(NewEntry{std::move(value).value(), std::move(id).value()});
  }
  auto same_gpu = [](const LedGpuIdentity& saved, const LedGpuIdentity& now) {
    // With a UUID on both sides the address is ignored, so a card moved to another slot still
    // replaces its old entry. If either side lacks one, address, name and vendor must all be
    // equal.
    if (saved.uuid && now.uuid) return *saved.uuid == *now.uuid;
    return saved.pciBdf == now.pciBdf && saved.gpuName == now.gpuName && saved.vendor == now.vendor;
  };
  auto change = [&](WorkerLocalState& st) {
    for (auto& n : fresh) {
      bool replaced = false;
      for (auto& entry : st.ledEffects) {
        auto read = persisted_led_effect_from_json(entry);
        // An entry that cannot be read or restored is passed over and stays in the list as it is,
        // so saving one effect does not discard it.
        if (!read) continue;
        auto restored = restore_led_effect(*read);
        if (!restored) continue;
        if (same_gpu(restored->first, n.identity)) {
          entry = n.value;
          replaced = true;
          break;
        }
      }
      // Appended entries are searched for the next pairs too, so two pairs for the same GPU in one
      // call end as one entry holding the later effect.
      if (!replaced) st.ledEffects.push_back(n.value);
    }
  };
  // The matching runs inside the callback, on the state handed to it, rather than on a copy read
  // earlier that could be out of date.
  auto updated = update_worker_state(worker_state_path(manifest_path), change);
  if (!updated) return Err{updated.error().message()};
  return {};
}

}  // namespace gpuz::rgb::lighting
