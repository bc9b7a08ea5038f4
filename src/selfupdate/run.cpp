#include "selfupdate/run.hpp"

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "handover/prepare.hpp"
#include "handover/systemd.hpp"
#include "node/build_info.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/minisign.hpp"
#include "selfupdate/swap.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace gpuz::selfupdate {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunLog = "gpu_zorvane_worker::modules::selfupdate";

std::atomic<bool>& permit_taken() {
  static std::atomic<bool> taken{false};
  return taken;
}

// A payload value counts only as a JSON string; an empty one is present.
std::optional<std::string> payload_text(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The executable and its signature, as they came in.
struct ReleaseFiles {
  std::shared_ptr<const std::string> executable;
  std::string signature;
};

using FetchResult = Result<ReleaseFiles, ModuleError>;

// A signature fetched from the network: capped, and text.
awaitable<Result<std::string, ModuleError>> download_signature(ArtifactFetcher& fetcher, std::string url) {
  // Named, not a temporary of the co_await: the compiler destroys such a braced
  // temporary twice.
  const DownloadRequest request{std::move(url), kWorkerSignatureCap};
  auto sig = co_await download_artifact(fetcher, request);
  if (!sig) co_return Err{ModuleError::failed(std::move(sig).error())};
  if (!is_valid_utf8(*sig)) co_return Err{ModuleError::failed(fmt::format("signature not UTF-8: {}", utf8_error(*sig)))};
  co_return std::move(sig).value();
}

awaitable<Result<std::shared_ptr<const std::string>, ModuleError>> download_executable(ArtifactFetcher& fetcher,
                                                                                       std::string url) {
  const DownloadRequest request{std::move(url), kWorkerExecutableCap};
  auto exe = co_await download_artifact(fetcher, request);
  if (!exe) co_return Err{ModuleError::failed(std::move(exe).error())};
  co_return std::make_shared<const std::string>(std::move(exe).value());
}

// Staged files are named by the controller: read without blocking on a FIFO or a
// device, regular files only, and never more than a release may hold.
FetchResult read_staged(const fs::path& exe_path, const fs::path& sig_path) {
  auto exe = read_input_file(exe_path, kWorkerExecutableCap);
  if (!exe) {
    return Err{ModuleError::bad_payload(fmt::format("cannot read new binary {}: {}", exe_path.string(),
                                                    exe.error().message()))};
  }
  auto sig = read_input_file(sig_path, kWorkerSignatureCap);
  if (!sig) {
    return Err{ModuleError::bad_payload(
        fmt::format("cannot read signature {}: {}", sig_path.string(), sig.error().message()))};
  }
  if (!is_valid_utf8(*sig)) {
    return Err{ModuleError::bad_payload(
        fmt::format("cannot read signature {}: stream did not contain valid UTF-8", sig_path.string()))};
  }
  return ReleaseFiles{std::make_shared<const std::string>(std::move(exe).value()), std::move(sig).value()};
}

// The executable first, then its signature, from the first source that applies:
// the payload's URL, the staged files (both present), the release base.
awaitable<FetchResult> fetch_release(const std::optional<std::string>& release_base, const fs::path& staged_dir,
                                     const Json& payload, ArtifactFetcher& fetcher) {
  auto url = payload_text(payload, "url");
  if (!url) url = payload_text(payload, "binaryUrl");
  if (url) {
    std::string exe_url = *url;
    auto exe = co_await download_executable(fetcher, std::move(exe_url));
    if (!exe) co_return Err{std::move(exe).error()};
    ReleaseFiles files{std::move(exe).value(), {}};
    if (auto inline_sig = payload_text(payload, "signature")) {
      files.signature = std::move(*inline_sig);
      co_return files;
    }
    auto sig_url = payload_text(payload, "signatureUrl");
    std::string sig_from = sig_url ? *sig_url : *url + ".minisig";
    auto sig = co_await download_signature(fetcher, std::move(sig_from));
    if (!sig) co_return Err{std::move(sig).error()};
    files.signature = std::move(sig).value();
    co_return files;
  }

  const auto named_exe = payload_text(payload, "binary");
  const auto named_sig = payload_text(payload, "signaturePath");
  const fs::path exe_path = named_exe ? fs::path(*named_exe) : staged_dir / kStagedExecutableName;
  const fs::path sig_path = named_sig ? fs::path(*named_sig) : staged_dir / kStagedSignatureName;
  auto staged = [exe_path, sig_path]() -> std::optional<FetchResult> {
    if (!path_exists(exe_path) || !path_exists(sig_path)) return std::nullopt;
    return read_staged(exe_path, sig_path);
  };
  if (auto read = co_await blocking(std::move(staged))) co_return std::move(*read);

  if (release_base) {
    const std::string exe_url = fmt::format("{}/{}", *release_base, kWorkerArtifact);
    std::string sig_url = exe_url + ".minisig";
    auto exe = co_await download_executable(fetcher, exe_url);
    if (!exe) co_return Err{std::move(exe).error()};
    auto sig = co_await download_signature(fetcher, std::move(sig_url));
    if (!sig) co_return Err{std::move(sig).error()};
    co_return ReleaseFiles{std::move(exe).value(), std::move(sig).value()};
  }
  co_return Err{ModuleError::failed("no update source: no url/staged binary and no controller release endpoint")};
}

Json restart_reply(const std::string& version) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["handover"] = false;
  reply["restart"] = true;
  reply["version"] = version;
  return reply;
}

}  // namespace

SelfUpdatePermit::~SelfUpdatePermit() {
  if (held_) permit_taken().store(false);
}

std::optional<SelfUpdatePermit> acquire_self_update_permit() {
  bool expected = false;
  if (!permit_taken().compare_exchange_strong(expected, true)) return std::nullopt;
  return SelfUpdatePermit();
}

ModuleError handover_error_reply(const handover::HandoverError& e) {
  using Kind = handover::HandoverError::Kind;
  switch (e.kind()) {
    case Kind::Storage:
    case Kind::RecordIo:
    case Kind::RecordEncoding: return ModuleError::internal(handover::handover_error_text(e));
    default: return ModuleError::failed(handover::handover_error_text(e));
  }
}

SelfUpdateSettings node_self_update_settings(fs::path identity_dir, std::shared_ptr<TaskGroup> owner) {
  SelfUpdateSettings s;
  s.public_key = update_public_key();
  s.own_build = build::kBuildId;
  s.state_dir = kStateDir;
  s.locate_exe = [] { return current_exe_path(); };
  s.fetcher = std::make_shared<HttpsArtifactFetcher>(std::move(identity_dir), std::string());
  s.handover_record_active = [] { return handover::handover_record_active(); };
  s.node_lock_ownership = [] { return handover::kernel_lock_ownership(); };
  s.data_gateway_enabled = [] { return data_gateway_enabled(); };
  s.systemd_handover_ready = [] { return handover::require_systemd_handover_support(); };
  s.handover = node_handover_mode(owner);
  s.restart = [owner = std::move(owner)](std::shared_ptr<DeliveryWatch> reply) {
    owner->spawn("exit-for-restart", exit_for_restart(std::move(reply)));
  };
  return s;
}

void end_process_for_restart() {
  // The plain process exit, as after a failed certificate renewal: the service
  // manager starts the new executable. Log lines were written whole already.
  std::fflush(nullptr);
  std::_Exit(0);
}

awaitable<void> exit_for_restart(std::shared_ptr<DeliveryWatch> reply, Clock::duration limit,
                                 std::function<void()> end) {
  // The controller learns that the update happened only from the reply: the process
  // stays until the writer has put it on the connection. A fixed pause lost it on a
  // loaded node, where the reply left later than the pause.
  if (reply) {
    auto delivered = reply->wait();
    const std::optional<Delivery> fate = co_await with_timeout(limit, std::move(delivered));
    if (!fate) {
      log::warn(kRunLog,
                "update reply not written to the controller connection within the limit; restarting anyway, the "
                "controller may not have the answer",
                {{"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
    } else if (*fate == Delivery::Lost) {
      log::warn(kRunLog,
                "update reply not written: the controller connection is gone; restarting, the controller learns "
                "of the update when the new build registers");
    }
  }
  end();
}

awaitable<ModuleResult> run_self_update(std::optional<std::string> release_base, fs::path staged_dir, Json payload,
                                        SelfUpdateSettings s, std::shared_ptr<DeliveryWatch> reply) {
  // Held until this run returns, whichever way.
  auto permit = acquire_self_update_permit();
  if (!permit) co_return Err{ModuleError::failed("a worker self-update is already being prepared")};
  if (!s.public_key) co_return Err{ModuleError::unavailable("self-update is not configured (no signing key embedded)")};
  auto record_active = [f = s.handover_record_active] { return f(); };
  if (co_await blocking(std::move(record_active))) {
    co_return Err{ModuleError::failed("a worker self-update handover is already active")};
  }
  auto ownership = [f = s.node_lock_ownership] { return f(); };
  const handover::KernelLockOwnership owns = co_await blocking(std::move(ownership));
  if (owns == handover::KernelLockOwnership::Unproved) {
    co_return Err{ModuleError::failed("self-update is refused: " + handover::kernel_lock_unproved())};
  }
  if (owns != handover::KernelLockOwnership::Owned) {
    co_return Err{ModuleError::failed("self-update is refused until this worker owns the kernel singleton lock")};
  }
  if (s.data_gateway_enabled()) {
    auto check = [f = s.systemd_handover_ready] { return f(); };
    auto ready = co_await blocking(std::move(check));
    if (!ready) co_return Err{handover_error_reply(ready.error())};
  }

  auto fetched = co_await fetch_release(release_base, staged_dir, payload, *s.fetcher);
  if (!fetched) co_return Err{std::move(fetched).error()};
  ReleaseFiles files = std::move(fetched).value();

  auto verify = [key = *s.public_key, exe = files.executable, sig = files.signature, floor = s.own_build] {
    return verify_signed_artifact(key, *exe, sig, kWorkerArtifact, floor);
  };
  auto verified = co_await blocking(std::move(verify));
  if (!verified) co_return Err{ModuleError::failed(std::move(verified).error())};
  const std::string version = verified->build;
  if (auto wanted = payload_text(payload, "version"); wanted && *wanted != version) {
    co_return Err{ModuleError::failed(fmt::format("signed worker build {} is not the requested {}", version, *wanted))};
  }

  // From the swap on, the executable's path holds the new build and its backup the
  // old one; every later failure puts the old one back. The probation marker says
  // "fresh" before the new build stands at the path, so a kill at any point of the
  // swap never leaves a new build that the crash-loop guard would not watch.
  // The new executable's digest is what a replacement must prove it runs.
  const fs::path marker_path = update_marker_path(s.state_dir);
  auto install = [locate = s.locate_exe, exe_bytes = files.executable, marker_path,
                  version]() -> Result<std::pair<fs::path, std::string>, std::string> {
    auto exe = locate();
    if (!exe) return Err{fmt::format("cannot locate exe: {}", exe.error().message())};
    auto swapped = install_under_probation(*exe, *exe_bytes, marker_path,
                                           UpdateMarker{"fresh", version, epoch_millis_now(), {}, false, std::nullopt});
    if (!swapped) return Err{std::move(swapped).error()};
    Digest digest;
    digest.update(*exe_bytes);
    return std::pair{std::move(exe).value(), digest.finish_hex()};
  };
  auto installed = co_await blocking(std::move(install));
  if (!installed) co_return Err{ModuleError::failed(std::move(installed).error())};
  const fs::path exe = installed->first;
  const std::string digest = installed->second;
  files.executable.reset();

  // How the new executable takes over: a handover with the data gateway on (its
  // streams are drained, not cut), a restart with it off.
  if (s.data_gateway_enabled()) {
    co_return co_await finish_by_handover(version, digest, exe, marker_path, std::move(payload), std::move(s.handover));
  }
  log::info(kRunLog, "worker executable replaced by a signed release; restarting", {{"version", version}});
  s.restart(std::move(reply));
  co_return restart_reply(version);
}

awaitable<ModuleResult> run_self_update_on_mismatch(Json request, fs::path runtime_dir, SelfUpdateSettings settings) {
  // The request's URL is the source; no release base is needed.
  return run_self_update(std::nullopt, std::move(runtime_dir), std::move(request), std::move(settings));
}

awaitable<ModuleResult> run_release_self_update(const ModuleContext& ctx, Json payload) {
  // The restart outlives the session that asked for it: it goes to the link's group.
  auto owner = ctx.lingering ? ctx.lingering : ctx.tasks;
  return run_release_self_update(ctx, std::move(payload),
                                 node_self_update_settings(ctx.config.paths.identity_dir, std::move(owner)));
}

awaitable<ModuleResult> run_release_self_update(const ModuleContext& ctx, Json payload, SelfUpdateSettings settings) {
  return run_self_update(release_base_url(ctx.config.controller_urls), ctx.config.paths.runtime_dir,
                         std::move(payload), std::move(settings), ctx.reply);
}

}  // namespace gpuz::selfupdate
