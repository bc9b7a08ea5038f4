/*
 * Loads, changes and saves the worker's state file, and converts saved LED effects between JSON
 * and the typed request. An update takes the process-wide lock, loads the file, lets the caller
 * change a copy and writes it back only when needed. Effects stay raw JSON in the loaded state;
 * persisted_led_effect_from_json gives one its shape, and restore_led_effect then checks its
 * values. persist_led_effect goes the other way and builds a value ready to be put in the list.
 */
#include "node/local_state.hpp"
#include "base/text/ascii.hpp"

#include "base/files.hpp"
#include "base/fixed_temp.hpp"
#include "config.hpp"
#include "node/manifest.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz {

namespace fs = std::filesystem;
using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;

namespace {

using Status = Result<void, ReadError>;

constexpr std::string_view kStateFileName = "worker-state.json";
constexpr std::string_view kDefaultStateDir = "/etc/gpu-zorvane";
// Far above a real state (a models folder and one saved effect per GPU).
constexpr std::uint64_t kWorkerStateReadLimit = 4u << 20;

json::ReadResult<WorkerLocalState> read_state(const Node& n) {
  // The field number handed to the callback is the position in this key list, so a key inserted in
  // the middle shifts the cases of the switch below.
  static const RecordSpec spec{"struct WorkerLocalState",
                               {{"version", Need::Required}, {"localModelsPath"}, {"ledEffects"}},
                               UnknownKeys::Refuse};
  WorkerLocalState s;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(s.version, json::read_u32(v));
      case 1: return json::into(s.localModelsPath, json::read_optional(v, json::read_string));
      default: return json::into(s.ledEffects, json::read_list(v, json::read_raw));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return s;
}

// An absent models path and an empty effect list leave their keys out, so a fresh state is written
// as the version alone.
Value state_value(const WorkerLocalState& s) {
  Value v = Value::object();
  v["version"] = s.version;
  if (s.localModelsPath) v["localModelsPath"] = *s.localModelsPath;
  if (!s.ledEffects.empty()) {
    Value effects = Value::array();
    for (const auto& e : s.ledEffects) effects.push_back(e);
    v["ledEffects"] = std::move(effects);
  }
  return v;
}

// Accepts the direction as a plain string or as an object with one member whose name is the
// direction and whose value is null. persist_led_effect writes the string form.
json::ReadResult<LedDirection> read_direction(const Node& n) {
  auto by_name = [&](const std::string& name, const Node& at) -> json::ReadResult<LedDirection> {
    if (name == "left") return LedDirection::Left;
    if (name == "right") return LedDirection::Right;
    return Err{at.error_at_end(fmt::format("unknown variant `{}`, expected `left` or `right`", name))};
  };
  if (n->is_string()) return by_name(n->get<std::string>(), n);
  // The tagged form: {"left": null}.
  if (n->is_object() && n->size() == 1) {
    // The size check above guarantees that this first member exists.
    const auto& member = *n->get_ref<const Value::object_t&>().begin();
    Node value = n.child(member.second);
    auto d = by_name(member.first, value);
    // The name is judged before the value, so {"up": 5} is reported as an unknown variant, while
    // {"left": 5} fails because its value is not null.
    if (!d) return d;
    if (!member.second.is_null()) return Err{value.invalid_type("unit variant")};
    return d;
  }
  return Err{n.invalid_type("enum LedDirection")};
}

}  // namespace

// "/opt/node/manifest.json" gives "/opt/node/worker-state.json"; a bare "manifest.json" has no
// parent and leads to the default folder.
fs::path worker_state_path(const fs::path& manifest_path) {
  fs::path dir = manifest_path.parent_path();
  if (dir.empty()) dir = fs::path(kDefaultStateDir);
  return dir / kStateFileName;
}


PoisonMutex<std::monostate>& worker_state_lock() {
  // Allocated once and never freed, so the lock remains usable while static objects are being
  // destroyed at exit.
  static auto* lock = new PoisonMutex<std::monostate>();
  return *lock;
}

Result<WorkerLocalState, IoError> load_worker_state(const fs::path& path) {
  // The file sits in a folder an operator manages: a FIFO planted there must not
  // stall start-up, a link must not redirect what root reads, and a huge file is
  // no state of ours.
  auto text = read_input_file(path, kWorkerStateReadLimit, /*follow_links=*/false);
  if (!text) {
    // Only a missing file counts as an empty state. Other failures are returned, so that an update
    // does not overwrite a file it could not read.
    if (text.error().is_not_found()) return WorkerLocalState{};
    if (text.error().kind == InputFileError::Kind::Os) {
      return Err{IoError::from_os(text.error().os)};
    }
    return Err{IoError::invalid_data(text.error().message())};
  }
  if (!is_valid_utf8(*text)) return Err{IoError::invalid_data("stream did not contain valid UTF-8")};
  auto state = json::read_text(*text, read_state);
  if (!state) return Err{invalid_data_error(std::move(state).error().message)};
  if (state->version != 1) {
    return Err{IoError::invalid_data(fmt::format("unsupported worker state version {}", state->version))};
  }
  return std::move(state).value();
}

// Takes no lock itself: update_worker_state holds it around the load and this save. The result of
// the final directory sync is dropped, as the new file is already in place by then.
Result<void, IoError> save_worker_state(const fs::path& path, const WorkerLocalState& state) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return Err{IoError::invalid_input("worker state path has no parent")};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Err{IoError::from_os(ec)};
  auto text = json::dump_pretty(state_value(state));
  if (!text) return Err{invalid_data_error(text.error())};
  *text += "\n";
  fs::path temp = path;
  // The extension ".json" is swapped for ".json.tmp", so "worker-state.json" goes through
  // "worker-state.json.tmp". The name is the same for each save, so two saves at once would share
  // one temporary file.
  temp.replace_extension("json.tmp");
  if (auto r = replace_through_fixed_temp(path, temp, *text, "worker state"); !r) return r;
  (void)fsync_dir(parent);
  return {};
}

WorkerLocalState clone_worker_state(const WorkerLocalState& state) { return state; }

// Update relies on this to skip the write, so a field added to the state must be compared here
// too, or a change to it alone would not be saved.
bool worker_state_equals(const WorkerLocalState& a, const WorkerLocalState& b) {
  return a.version == b.version && a.localModelsPath == b.localModelsPath && a.ledEffects == b.ledEffects;
}

bool is_owner_only_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The mask keeps the set-user, set-group and sticky bits as well, so 04600 does not pass as
  // 0600.
  return (st.st_mode & 07777) == 0600;
}

Result<bool, IoError> update_worker_state(const fs::path& path,
                                          const std::function<void(WorkerLocalState&)>& change) {
  // Held until the function returns. Released between load and save, it would let a second
  // writer's change be overwritten.
  auto guard = worker_state_lock().lock();
  if (guard.poisoned()) return Err{IoError::invalid_data("worker state lock poisoned")};
  auto loaded = load_worker_state(path);
  if (!loaded) return Err{std::move(loaded).error()};
  WorkerLocalState next = clone_worker_state(*loaded);
  change(next);
  // A loosened mode forces a write even without a change. So does a missing file: it loads as the
  // default state, but the permission check fails, and the file is created.
  if (worker_state_equals(next, *loaded) && is_owner_only_file(path)) return false;
  if (auto s = save_worker_state(path, next); !s) return Err{std::move(s).error()};
  return true;
}

// Checks only the shape of the record. Colour digits, the 0 to 100 range and blank identity parts
// are left to restore_led_effect.
json::ReadResult<PersistedLedEffect> persisted_led_effect_from_json(const Value& v) {
  static const RecordSpec spec{"struct PersistedLedEffect",
                               {{"gpuUuid"},
                                {"pciBdf", Need::Required},
                                {"gpuName", Need::Required},
                                {"vendor", Need::Required},
                                {"effect", Need::Required},
                                {"colors"},
                                {"speed"},
                                {"brightness"},
                                {"direction"}},
                               UnknownKeys::Refuse};
  PersistedLedEffect e;
  auto r = json::read_record(Node(v), spec, [&](std::size_t field, const Node& n) -> Status {
    switch (field) {
      case 0: return json::into(e.gpuUuid, json::read_optional(n, json::read_string));
      case 1: return json::into(e.pciBdf, json::read_string(n));
      case 2: return json::into(e.gpuName, json::read_string(n));
      case 3: return json::into(e.vendor, json::read_string(n));
      case 4: return json::into(e.effect, json::read_string(n));
      case 5: return json::into(e.colors, json::read_list(n, json::read_string));
      case 6: return json::into(e.speed, json::read_optional(n, json::read_u8));
      case 7: return json::into(e.brightness, json::read_optional(n, json::read_u8));
      default: return json::into(e.direction, json::read_optional(n, read_direction));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return e;
}

Result<std::pair<LedGpuIdentity, LedEffectRequest>, IoError> restore_led_effect(const PersistedLedEffect& saved) {
  auto identity = validate_led_identity(LedGpuIdentity{saved.pciBdf, saved.gpuName, saved.vendor, saved.gpuUuid});
  if (!identity) return Err{IoError::invalid_data(identity.error())};
  // Compared without regard to letter case; persist_led_effect refuses the same name, so this
  // catches an entry that reached the file another way.
  if (ascii_iequals(saved.effect, "locate")) return Err{IoError::invalid_data("Locate is transient and cannot be restored")};
  LedEffectRequest request;
  request.effect = saved.effect;
  // One colour that does not parse fails the whole effect; no shortened colour list is returned.
  for (const auto& text : saved.colors) {
    auto c = parse_hex_color(text);
    if (!c) return Err{IoError::invalid_data(c.error())};
    request.colors.push_back(*c);
  }
  // The fields are 8-bit, so 101 to 255 can still arrive here. An absent value passes and stays
  // absent.
  if ((saved.speed && *saved.speed > 100) || (saved.brightness && *saved.brightness > 100)) {
    return Err{IoError::invalid_data("LED speed and brightness must be between 0 and 100")};
  }
  request.speed = saved.speed;
  request.brightness = saved.brightness;
  request.direction = saved.direction;
  return std::pair{std::move(identity).value(), std::move(request)};
}

// Writes the normalised identity, not the caller's spelling, so the stored entry matches what
// restore_led_effect will produce. Absent options and an empty colour list leave their keys out.
Result<Value, IoError> persist_led_effect(const LedGpuIdentity& identity, const LedEffectRequest& request) {
  auto id = validate_led_identity(identity);
  if (!id) return Err{IoError::invalid_data(id.error())};
  if (ascii_iequals(request.effect, "locate")) {
    return Err{IoError::invalid_input("Locate is transient and cannot be persisted")};
  }
  Value v = Value::object();
  if (id->uuid) v["gpuUuid"] = *id->uuid;
  v["pciBdf"] = id->pciBdf;
  v["gpuName"] = id->gpuName;
  v["vendor"] = id->vendor;
  v["effect"] = request.effect;
  if (!request.colors.empty()) v["colors"] = rgb_list_to_hex(request.colors);
  if (request.speed) v["speed"] = *request.speed;
  if (request.brightness) v["brightness"] = *request.brightness;
  if (request.direction) v["direction"] = std::string(led_direction_name(*request.direction));
  return v;
}

}  // namespace gpuz
