// "worker-state.json": what the worker itself must remember across restarts (the
// local models folder it settled on, the durable LED effects), beside the node
// manifest. Every read-modify-write holds the one process-wide lock; every save is
// atomic and leaves the file owner-only.
#pragma once

#include "base/io_error.hpp"
#include "base/json_record.hpp"
#include "base/poison.hpp"
#include "base/result.hpp"
#include "node/led_effect.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gpuz {

struct WorkerLocalState {
  std::uint32_t version = 1;
  std::optional<std::string> localModelsPath;
  // Each element is meant to be a PersistedLedEffect; kept as it stands so that a
  // bad element fails only its own conversion, never the file.
  std::vector<json::Value> ledEffects;
};

// "worker-state.json" in the node manifest's directory; in "/etc/gpu-zorvane" when
// the manifest path has no directory part.
std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path);

// The one process-wide lock of every read-modify-write of the file.
PoisonMutex<std::monostate>& worker_state_lock();

// The file's state; version 1 with nothing in it when the file does not exist.
Result<WorkerLocalState, IoError> load_worker_state(const std::filesystem::path& path);

// Writes pretty-printed through a temporary sibling, synced and renamed; mode 0600.
Result<void, IoError> save_worker_state(const std::filesystem::path& path, const WorkerLocalState& state);

WorkerLocalState clone_worker_state(const WorkerLocalState& state);
// Same version, local models path and LED effect values (deep, order-sensitive).
bool worker_state_equals(const WorkerLocalState& a, const WorkerLocalState& b);

// True when the file's permission bits (a link followed) are exactly 0600.
bool is_owner_only_file(const std::filesystem::path& path);

// The read-modify-write every writer does: under the lock, load, change a copy,
// and save unless nothing changed and the file is already owner-only. Gives true
// when the file was written. A lock left poisoned gives "worker state lock poisoned".
// Holds a blocking lock across file I/O: run it on the blocking pool.
Result<bool, IoError> update_worker_state(const std::filesystem::path& path,
                                          const std::function<void(WorkerLocalState&)>& change);

// ---- durable LED effects --------------------------------------------------------

// One saved effect, as it stands in "ledEffects".
struct PersistedLedEffect {
  std::optional<std::string> gpuUuid;
  std::string pciBdf;
  std::string gpuName;
  std::string vendor;
  std::string effect;
  std::vector<std::string> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;
  bool operator==(const PersistedLedEffect&) const = default;
};

json::ReadResult<PersistedLedEffect> persisted_led_effect_from_json(const json::Value& v);

// The saved effect as the GPU identity and the effect request to apply.
Result<std::pair<LedGpuIdentity, LedEffectRequest>, IoError> restore_led_effect(const PersistedLedEffect& saved);

// The applied effect as the JSON value to keep in "ledEffects".
Result<json::Value, IoError> persist_led_effect(const LedGpuIdentity& identity, const LedEffectRequest& request);

}  // namespace gpuz
