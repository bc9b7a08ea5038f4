/*
 * Turns a JSON LED command into lighting work in stages. The payload is first parsed into a
 * program, batch or single-GPU form, then GPU indices are resolved against a freshly read
 * inventory to PCI identities, and finally a job built from the result runs on the blocking pool.
 * The program form and the clear intent skip the inventory. Jobs capture their own copies of the
 * registry and options handles, so they work on the same LED state and hardware lock as the module
 * without referring to the module itself. A refresh rediscovers the controllers, stores the
 * snapshot in the registry and answers from it.
 */
#include "modules/led.hpp"

#include "base/text/quote.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "rgb/lighting/durable.hpp"
#include "modules/led/program.hpp"
#include "rgb/lighting/targets.hpp"
#include "modules/led/report.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace gpuz::modules {

namespace {

using Inventory = std::vector<gpu::GpuInventoryEntry>;

// The object test comes first, so an array or scalar payload counts as having no keys. Callers
// index a const Json with [] only after this returned true, because that operator must not be used
// with a missing key.
bool has_key(const Json& payload, std::string_view key) { return payload.is_object() && payload.contains(key); }

// A JSON integer from 0 to 2^32 - 1; larger values are refused rather than cut to
// their low 32 bits, which would name another GPU.
std::optional<std::uint32_t> u32_value(const Json& v) {
  // Floating-point numbers such as 3.0 are refused too. Signed and unsigned integers are stored
  // differently, so each is read in its own type below: 4294967296 fails the unsigned bound
  // instead of becoming GPU 0.
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  auto n = v.get<std::int64_t>();
  // A signed value may be negative or too large, so both ends are tested before the narrowing
  // cast.
  if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A percentage parameter: absent, or an integer 0..100.
Result<std::optional<std::uint8_t>, ModuleError> percent_field(const Json& payload, std::string_view key) {
  // Absent is a success holding an empty optional, while a key present with null, a string or a
  // fraction falls through to the error.
  auto it = payload.find(key);
  if (it == payload.end()) return std::optional<std::uint8_t>{};
  if (it->is_number_integer()) {
    // The sign is looked at before the unsigned read, so -5 is refused as negative and not by way
    // of a wrapped huge number. 100 passes and 101 falls through to the error.
    const bool negative = !it->is_number_unsigned() && it->get<std::int64_t>() < 0;
    if (!negative && it->get<std::uint64_t>() <= 100) return std::optional<std::uint8_t>(it->get<std::uint8_t>());
  }
  return Err{ModuleError::bad_payload(fmt::format("{} must be an integer from 0 to 100", key))};
}

// A session without a GPU backend is reported through the same error channel as a failed listing,
// so callers need one check for both.
awaitable<gpu::GpuResult<Inventory>> read_inventory(const ModuleContext& ctx) {
  if (!ctx.gpu) co_return Err{std::string("no GPU backend in this session")};
  co_return co_await ctx.gpu->gpu_inventory();
}

// Runs one blocking LED task; its failure (a panic) answers with `what`.
template <class F>
awaitable<ModuleResult> led_task(std::string_view what, F job) {
  // The text is copied out of the handler because the exception, and what() with it, may be gone
  // once the handler ends. Only exceptions get the "task failed" wording; an error that the job
  // returns as its result passes through unchanged.
  std::string failure;
  try {
    co_return co_await blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;  // the command itself was cancelled
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Err{ModuleError::failed(fmt::format("{} task failed: {}", what, failure))};
}

}  // namespace

// The fields differ in strictness. The effect must be a non-empty string, though its name is not
// compared with a list here. A "colors" that is not an array, or a "direction" that is not a
// string, counts as absent, yet one bad element inside the array refuses the request: "ff0000"
// alone is ignored, while ["ff0000", 5] fails. Speed and brightness fail on any wrong type.
Result<LedEffectRequest, ModuleError> parse_led_effect_request(const Json& payload) {
  LedEffectRequest r;
  auto effect = payload.find("effect");
  if (effect == payload.end() || !effect->is_string() || effect->get_ref<const std::string&>().empty()) {
    return Err{ModuleError::bad_payload("missing or invalid effect")};
  }
  r.effect = effect->get<std::string>();
  if (auto colors = payload.find("colors"); colors != payload.end() && colors->is_array()) {
    for (const auto& c : *colors) {
      if (!c.is_string()) return Err{ModuleError::bad_payload("effect colors must be hex strings")};
      auto rgb = parse_hex_color(c.get_ref<const std::string&>());
      if (!rgb) return Err{ModuleError::bad_payload(rgb.error())};
      r.colors.push_back(*rgb);
    }
  }
  if (auto dir = payload.find("direction"); dir != payload.end() && dir->is_string()) {
    const auto& d = dir->get_ref<const std::string&>();
    if (d == "left") {
      r.direction = LedDirection::Left;
    } else if (d == "right") {
      r.direction = LedDirection::Right;
    } else {
      return Err{ModuleError::bad_payload(fmt::format("direction must be \"left\" or \"right\", got {}", quoted_literal(d)))};
    }
  }
  auto speed = percent_field(payload, "speed");
  if (!speed) return Err{std::move(speed).error()};
  r.speed = *speed;
  auto brightness = percent_field(payload, "brightness");
  if (!brightness) return Err{std::move(brightness).error()};
  r.brightness = *brightness;
  return r;
}

// Only a payload with "args" and no "intent" key selects the program form. An intent of the wrong
// type still counts as present, so it goes down the GPU route and is refused there once gpuIndex
// has passed.
Result<LedRequestForm, ModuleError> parse_led_request(const Json& payload) {
  if (!has_key(payload, "intent") && has_key(payload, "args")) return LedRequestForm{LedProgramForm{}};
  std::optional<std::string> intent;
  if (has_key(payload, "intent") && payload["intent"].is_string()) intent = payload["intent"].get<std::string>();

  // An empty optional compares unequal to any text, so a missing intent needs no test of its own
  // and reaches the final error below.
  if (intent == "effect_batch") {
    auto list = payload.find("gpuIndices");
    if (list == payload.end() || !list->is_array()) return Err{ModuleError::bad_payload("missing or invalid gpuIndices")};
    if (list->empty() || list->size() > 32) {
      return Err{ModuleError::bad_payload("gpuIndices must contain between 1 and 32 GPUs")};
    }
    LedBatchForm batch;
    // The set only finds repeats; the vector keeps the order of the request. With [3, 1, 3] the
    // second 3 cannot be inserted and the whole batch is refused.
    std::set<std::uint32_t> seen;
    for (const auto& v : *list) {
      auto index = u32_value(v);
      if (!index) return Err{ModuleError::bad_payload("invalid GPU index in gpuIndices")};
      if (!seen.insert(*index).second) return Err{ModuleError::bad_payload("gpuIndices must not contain duplicates")};
      batch.gpu_indices.push_back(*index);
    }
    auto request = parse_led_effect_request(payload);
    if (!request) return Err{std::move(request).error()};
    batch.request = std::move(request).value();
    return LedRequestForm{std::move(batch)};
  }

  // Absent and invalid indices both leave this empty and share one error. It is checked before the
  // intent, so a payload wrong in both is answered about gpuIndex.
  std::optional<std::uint32_t> index;
  if (has_key(payload, "gpuIndex")) index = u32_value(payload["gpuIndex"]);
  if (!index) return Err{ModuleError::bad_payload("missing or invalid gpuIndex")};
  LedSingleForm single;
  single.gpu_index = *index;
  if (intent == "locate") {
    single.intent = LedIntent::Locate;
  } else if (intent == "clear") {
    single.intent = LedIntent::Clear;
  } else if (intent == "effect") {
    single.intent = LedIntent::Effect;
  } else {
    return Err{ModuleError::bad_payload(
        fmt::format("intent must be \"locate\", \"clear\" or \"effect\", got {}", gpuz::rgb::lighting::debug_optional_text(intent)))};
  }
  // The presence of the key is enough to refuse, whatever its value, and this holds for every
  // single-GPU intent. Effects take their colours from "colors".
  if (has_key(payload, "color")) return Err{ModuleError::bad_payload("locate color is fixed to static 80%-white")};
  if (single.intent == LedIntent::Effect) {
    auto request = parse_led_effect_request(payload);
    if (!request) return Err{std::move(request).error()};
    single.request = std::move(request).value();
  }
  return LedRequestForm{std::move(single)};
}

// The first entry with the index decides: if its bus id is unusable the search ends with an error
// and no later entry is tried. The index and identity travel together because the lighting calls
// take both.
Result<rgb::lighting::LedTarget, ModuleError> resolve_led_target(std::uint32_t gpu_index, const Inventory& inventory) {
  for (const auto& e : inventory) {
    if (e.index != gpu_index) continue;
    auto identity = rgb::lighting::led_identity_of(e);
    if (!identity) return Err{ModuleError::failed(fmt::format("GPU {} has no usable PCI bus id", gpu_index))};
    return rgb::lighting::LedTarget{gpu_index, std::move(*identity)};
  }
  return Err{ModuleError::bad_payload(fmt::format("unknown GPU index {}", gpu_index))};
}

// Any command other than the refresh is handled as a host LED request, so the caller must pass
// only names listed by commands().
awaitable<ModuleResult> LedModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  if (command == kHostLedRefreshCommand) co_return co_await refresh(ctx);
  co_return co_await host_led(std::move(payload), ctx);
}

awaitable<ModuleResult> LedModule::host_led(Json payload, const ModuleContext& ctx) const {
  auto form = parse_led_request(payload);
  if (!form) co_return Err{std::move(form).error()};
  // The path, registry and options are copied into locals so that the jobs below can own what they
  // use on the pool thread.
  const std::filesystem::path manifest_path = ctx.config.paths.manifest_path;
  rgb::lighting::LedRuntimeRegistry reg = registry_;
  std::shared_ptr<const LedModuleOptions> opts = options_;

  // The program form carries no data, so the raw payload is handed on for its "args". Moving it is
  // fine here because parsing is over and the other branches work from the form.
  if (std::holds_alternative<LedProgramForm>(*form)) {
    co_return co_await modules::led::run_led_program(std::move(payload), manifest_path);
  }

  if (auto* batch = std::get_if<LedBatchForm>(&*form)) {
    auto inventory = co_await read_inventory(ctx);
    if (!inventory) co_return Err{ModuleError::failed(inventory.error())};
    rgb::lighting::LedBatchRequest request;
    // All targets are resolved before the session starts. With GPUs 0 and 1 present, a batch of
    // [0, 1, 9] is refused before any light changes.
    for (std::uint32_t index : batch->gpu_indices) {
      auto target = resolve_led_target(index, *inventory);
      if (!target) co_return Err{std::move(target).error()};
      request.targets.push_back(std::move(target).value());
    }
    request.request = std::move(batch->request);
    request.manifest_path = manifest_path;
    request.led_state = reg.led_state;
    request.hardware_lock = reg.hardware_lock;
    // A session error is thrown rather than returned, so led_task reports it as "effect batch task
    // failed: ...".
    auto job = [request = std::move(request), opts]() -> ModuleResult {
      auto r = rgb::lighting::run_led_session(request, opts->hardware, opts->start_thread);
      if (!r) throw std::runtime_error(r.error());
      return std::move(r).value();
    };
    co_return co_await led_task("effect batch", std::move(job));
  }

  const auto& single = std::get<LedSingleForm>(*form);
  // Clearing needs only the index, so it works even when the inventory cannot be read. The job
  // takes the hardware lock itself because clear_locate is not given it, unlike the locate and
  // effect calls, which receive the lock as an argument.
  if (single.intent == LedIntent::Clear) {
    auto job = [reg, index = single.gpu_index]() -> ModuleResult {
      std::lock_guard hardware(*reg.hardware_lock);
      return rgb::lighting::clear_locate(*reg.led_state, index);
    };
    co_return co_await led_task("clear", std::move(job));
  }

  auto inventory = co_await read_inventory(ctx);
  if (!inventory) co_return Err{ModuleError::failed(inventory.error())};
  auto target = resolve_led_target(single.gpu_index, *inventory);
  if (!target) co_return Err{std::move(target).error()};
  if (single.intent == LedIntent::Locate) {
    auto job = [reg, opts, t = std::move(target).value()]() -> ModuleResult {
      return rgb::lighting::start_locate(t.gpu_index, t.identity.pciBdf, *reg.hardware_lock, *reg.led_state, opts->hardware);
    };
    co_return co_await led_task("locate", std::move(job));
  }
  // The request is read without a test because parse_led_request fills it for the effect intent or
  // returns an error.
  auto job = [reg, opts, manifest_path, t = std::move(target).value(), request = *single.request]() -> ModuleResult {
    return rgb::lighting::apply_gpu_effect(t.gpu_index, t.identity.pciBdf, t.identity, request, manifest_path, *reg.hardware_lock,
                            *reg.led_state, opts->hardware);
  };
  co_return co_await led_task("effect", std::move(job));
}

// Inventory failure does not stop a refresh: it goes on with an empty list. Discovery, storing the
// snapshot and building the reply must stay in this order, since the reply describes the snapshot
// just stored.
awaitable<ModuleResult> LedModule::refresh(const ModuleContext& ctx) const {
  auto listed = co_await read_inventory(ctx);
  Inventory inventory = listed ? std::move(listed).value() : Inventory{};
  rgb::lighting::LedRuntimeRegistry reg = registry_;
  std::shared_ptr<const LedModuleOptions> opts = options_;
  // The report is built first because the default preset refresh takes its snapshot. Each call is
  // given the hardware lock; it is not held here across both.
  auto discover = [reg, opts, inventory, manifest_path = ctx.config.paths.manifest_path] {
    rgb::LedDiscoverySnapshot snapshot = rgb::build_led_report(*reg.report_cache, *reg.hardware_lock, opts->hardware);
    rgb::lighting::refresh_default_preset(*reg.led_state, *reg.hardware_lock, inventory, snapshot, manifest_path, opts->hardware);
    return snapshot;
  };
  rgb::LedDiscoverySnapshot snapshot;
  try {
    snapshot = co_await blocking(std::move(discover));
  } catch (const boost::system::system_error&) {
    // Cancellation must leave the coroutine, or the handler below would take it for a failed
    // discovery and still answer.
    throw;
  } catch (const std::exception&) {
    // A failed discovery counts as one that found nothing; the refresh still answers.
  }
  *reg.discovery->lock() = snapshot;
  // The job holds this shared pointer so the backend outlives the work on the pool thread. The
  // reply is built there too, since its helpers query the backend and wait on the LED state lock.
  std::shared_ptr<gpu::GpuBackend> backend = ctx.gpu ? ctx.gpu->backend() : nullptr;
  auto reply = [reg, backend, snapshot = std::move(snapshot)] {
    Json r = Json::object();
    r["ok"] = true;
    r["controllableGpus"] = modules::led::controllable_gpus_json(snapshot, backend.get());
    r["activeLocateGpus"] = modules::led::active_locate_gpus_json(*reg.led_state);
    r["gpuDiagnostics"] = modules::led::gpu_diagnostics_json(snapshot, backend.get());
    return r;
  };
  Json r = co_await blocking(std::move(reply));
  co_return r;
}

ModuleStatus LedModule::status(const ModuleContext& ctx) const { return modules::led::led_status(ctx); }

std::optional<Json> LedModule::report(const ModuleContext& ctx) const { return modules::led::led_module_report(*this, ctx); }

}  // namespace gpuz::modules
