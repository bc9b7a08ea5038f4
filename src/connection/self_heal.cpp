#include "connection/self_heal.hpp"

#include "base/log.hpp"
#include "base/text/userinfo.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "handover/env.hpp"
#include "handover/prepare.hpp"
#include "handover/systemd.hpp"
#include "health.hpp"
#include "module/outbound.hpp"
#include "node/build_info.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/run.hpp"

#include <fmt/format.h>

namespace gpuz {

namespace {

PoisonMutex<std::optional<std::string>>& self_heal_memory() {
  static auto* memory = new PoisonMutex<std::optional<std::string>>();
  return *memory;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The build a self-heal would move to, or nothing when none is due: no release
// named, or a build that runs already, failed to heal before, or was rolled back.
std::optional<std::string> build_to_heal_to(const ConnectionEnd::ProtocolMismatch& m,
                                            const std::optional<std::string>& remembered,
                                            const std::optional<std::string>& rolled_back,
                                            const std::string& own_build) {
  if (!m.release) return std::nullopt;
  const std::string build(trim_unicode_space(m.release->build_id));
  const std::string base(trim_unicode_space(m.release->release_base));
  if (build.empty() || base.empty()) return std::nullopt;
  if (build == own_build || build == remembered || build == rolled_back) return std::nullopt;
  return build;
}

// True when the update handed over and the handover was given up: the link then
// reconnects at once instead of backing off.
awaitable<bool> self_heal(const ConnectionEnd::Release& release, const std::string& build,
                          const std::string& session_url, const SelfHealHooks& hooks) {
  log::info(kConnectionTarget, "worker protocol mismatch \u2014 self-updating to the controller's worker build",
            {{"controller", hide_userinfo(session_url)}, {"from", hooks.own_build}, {"to", build}});
  (void)handover::notify_systemd_status(fmt::format("Protocol mismatch: self-updating to worker build {}", build));

  ModuleResult result = Err{ModuleError::failed("self-update unavailable in immutable process runtime")};
  if (engine_runtime_name() != "process") {
    const std::string announced(trim_unicode_space(release.release_base));
    gpuz::selfupdate::set_release_base(announced);
    std::string base = without_trailing_slashes(env_non_empty("GPUZ_CONTROLLER_RELEASE_URL").value_or(announced));
    Json request = Json::object();
    request["url"] = fmt::format("{}/{}", base, gpuz::selfupdate::kWorkerArtifact);
    request["version"] = build;
    std::filesystem::path runtime_dir = hooks.runtime_dir();
    result = co_await hooks.run_update(std::move(request), std::move(runtime_dir));
  }

  bool handed_over = false;
  if (!result) {
    log::warn(kConnectionTarget, "protocol self-heal failed", {{"error", result.error().display()}, {"build", build}});
  } else if (const auto it = result->find("handover"); it != result->end() && it->is_boolean() && it->get<bool>()) {
    // A handover: this process steps aside while it runs; a completed one ends the
    // process before the yield returns, so being here means it was given up.
    if (handover::handover_active() && hooks.yield) co_await hooks.yield();
    log::warn(kConnectionTarget, "protocol self-heal handover was abandoned", {{"build", build}});
    handed_over = true;
  } else {
    // A restart reply: the process ends within moments of it. Still here after the
    // wait, the restart did not happen.
    co_await hooks.sleep(kSelfHealRestartWait);
    log::warn(kConnectionTarget, "protocol self-heal restart did not happen", {{"build", build}});
  }
  remember_self_heal_build(build);
  co_return handed_over;
}

}  // namespace

PoisonMutex<std::optional<std::string>>::Guard lock_self_heal_build() { return self_heal_memory().lock(); }

void remember_self_heal_build(const std::string& build) {
  auto g = lock_self_heal_build();
  if (g.poisoned()) return;
  *g = build;
}

SelfHealHooks node_self_heal_hooks(std::filesystem::path identity_dir, std::shared_ptr<TaskGroup> owner,
                                   std::function<awaitable<void>(Clock::duration)> sleep) {
  SelfHealHooks h;
  h.own_build = build::kBuildId;
  h.run_update = [identity_dir, owner](Json request, std::filesystem::path runtime_dir) {
    return gpuz::selfupdate::run_self_update_on_mismatch(std::move(request), std::move(runtime_dir),
                                                gpuz::selfupdate::node_self_update_settings(identity_dir, owner));
  };
  h.load_marker = [] { return gpuz::selfupdate::load_update_marker(gpuz::selfupdate::update_marker_path(gpuz::selfupdate::kStateDir)); };
  h.sleep = std::move(sleep);
  h.runtime_dir = [] { return handover::handover_runtime_dir(); };
  return h;
}

awaitable<bool> handle_protocol_mismatch(ConnectionEnd::ProtocolMismatch m, std::string session_url,
                                         const SelfHealHooks& hooks) {
  // The health endpoint reports the worker degraded until a later registration is
  // acknowledged.
  {
    auto g = lock_health_state();
    *g = ProtocolMismatchRecord{m.expected_revision, m.received_revision};
  }
  if (m.release) {
    std::optional<std::string> remembered;
    {
      auto g = lock_self_heal_build();
      if (!g.poisoned()) remembered = *g;
    }
    auto read_marker = [load = hooks.load_marker] { return load(); };
    auto marker = co_await blocking(std::move(read_marker));
    std::optional<std::string> rolled_back;
    if (marker && marker->state == "rolled_back") rolled_back = marker->version;
    if (auto build = build_to_heal_to(m, remembered, rolled_back, hooks.own_build)) {
      if (co_await self_heal(*m.release, *build, session_url, hooks)) co_return true;
    }
  }
  (void)handover::notify_systemd_status(fmt::format("Protocol mismatch: controller {}, worker {}; rebuild worker",
                                                    m.expected_revision, m.received_revision));
  log::warn(kConnectionTarget,
            "worker protocol mismatch \u2014 rebuild or update this worker before retrying; backing off 15 minutes",
            {{"controller", hide_userinfo(session_url)}, {"expected_revision", m.expected_revision},
             {"received_revision", m.received_revision}});
  co_return false;
}

}  // namespace gpuz
