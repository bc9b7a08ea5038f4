/*
 * Ends an update by passing the node to a new process of the installed executable.
 * finish_by_handover prepares the handover, starts the replacement, deletes the staged files,
 * builds its reply and only then starts the driver. A failure before the replacement runs takes
 * the marker and the executable back. It reaches the node through the functions in HandoverMode,
 * while the two effect builders give the driver and the abort path their own access to the same
 * backup and marker.
 */
#include "selfupdate/handover_mode.hpp"

#include "base/log.hpp"
#include "gateway/settings.hpp"
#include "handover/systemd.hpp"
#include "node/build_info.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/run.hpp"
#include "selfupdate/swap.hpp"
#include "traffic/drain.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::selfupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHandoverModeLog = "gpu_zorvane_worker::selfupdate";

// A payload value read as text; anything but a string counts as absent.
std::optional<std::string> text_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An inode number is unique only within its device, so both are compared.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// stat follows symbolic links, so a link to the executable gets the executable's own id. A path
// that cannot be examined has no id.
std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The marker and the swap go back as they were before the run.
void undo_install(const fs::path& exe, const fs::path& marker_path) {
  std::error_code ec;
  // An error in removing the marker is ignored so that the restore is still tried.
  fs::remove(marker_path, ec);
  if (auto restored = restore_rollback_backup(exe); !restored) {
    log::warn(kHandoverModeLog, "self-update failed and its rollback backup could not be restored",
              {{"exe", exe.string()}, {"error", restored.error()}});
  }
}

// Takes the handover by value, so the coroutine owns it after finish_by_handover has returned. The
// result is dropped because nothing waits for it.
awaitable<void> run_driver(handover::OldGenerationHandover h) {
  (void)co_await handover::drive_old_generation_handover(std::move(h), node_old_generation_effects());
}

}  // namespace

HandoverMode node_handover_mode(std::shared_ptr<TaskGroup> owner) {
  HandoverMode m;
  m.old_gateway_port = [] {
    // Port 0 means that no port is bound: with 0 bound and 8080 configured the answer is 8080,
    // with 9000 bound it is 9000.
    const auto bound = gateway::bound_gateway_port();
    return bound != 0 ? bound : gateway::data_gateway_port();
  };
  m.prepare = [](const std::string& digest, std::uint16_t port) { return handover::prepare_handover(digest, port); };
  m.spawn_replacement = [](const CommandSpec& spec) { return spawn_command(spec); };
  m.remove_prepared = [](const handover::PreparedHandover& p) { handover::remove_aborted_handover_record(p); };
  m.start_driver = [owner = std::move(owner)](handover::OldGenerationHandover h) {
    owner->spawn("handover-driver", run_driver(std::move(h)));
  };
  return m;
}

handover::OldGenerationEffects node_old_generation_effects() {
  handover::OldGenerationEffects fx;
  fx.stop_intake = [] { traffic::stop_gateway_intake(); };
  fx.resume_intake = [] { traffic::resume_gateway_intake(); };
  fx.active_streams = [] { return traffic::active_gateway_streams(); };
  fx.restore_backup = [](const fs::path& exe) { return restore_rollback_backup(exe); };
  fx.mark_rolled_back = [](const fs::path& marker, const std::string& reason) {
    // This waits for the marker lock, so it cannot interleave with an install or a start being
    // counted. A missing or unreadable marker is left alone.
    mark_update_rolled_back(marker, reason);
  };
  fx.transfer_main_pid = [](std::uint32_t pid) { return handover::transfer_systemd_main_pid(pid); };
  fx.exit_process = [] {
    // The node is the replacement's now: nothing is shut down first (its
    // streams have ended); releasing the node lock is what the replacement waits for.
    std::fflush(nullptr);
    // _Exit runs no destructors or exit handlers and need not flush stdio buffers, hence the
    // explicit flush before it.
    std::_Exit(0);
  };
  return fx;
}

handover::AbortRollback node_abort_rollback() {
  handover::AbortRollback rb;
  rb.installed_executable = []() -> Result<handover::InstalledExecutable, std::string> {
    auto exe = current_exe_path();
    if (!exe) return Err{fmt::format("cannot locate exe: {}", exe.error().message())};
    // The digest is taken from the file at that path at the time of the call, so it describes what
    // is installed then.
    auto sha = sha256_file_hex(exe->string());
    if (!sha) return Err{sha.error().message()};
    return handover::InstalledExecutable{*exe, *sha};
  };
  rb.restore_backup = []() -> Result<void, std::string> {
    auto exe = current_exe_path();
    if (!exe) return Err{fmt::format("cannot locate exe: {}", exe.error().message())};
    return restore_rollback_backup(*exe);
  };
  rb.mark_rolled_back = [](const std::string& reason) {
    mark_update_rolled_back(update_marker_path(kStateDir), reason);
  };
  return rb;
}

CommandSpec replacement_command(const fs::path& exe, const handover::PreparedHandover& prepared) {
  CommandSpec spec;
  spec.argv = {exe.string(), std::string(kReplacementArgument)};
  spec.env = {{handover::kGenerationEnv, prepared.record.generation},
              {handover::kTokenEnv, prepared.record.token},
              {handover::kGatewayPortEnv, std::to_string(prepared.record.gatewayPort)},
              {handover::kOldPidEnv, std::to_string(prepared.record.oldPid)}};
  spec.inherit_output = true;
  return spec;
}

void remove_named_staged_files(const Json& payload, const fs::path& exe) {
  // Both ids are read before anything is deleted. A backup that does not exist has no id and
  // protects nothing.
  const auto kept_exe = file_id(exe);
  const auto kept_backup = file_id(backup_path_for(exe));
  for (const char* key : {"binary", "signaturePath"}) {
    auto named = text_of(payload, key);
    if (!named) continue;
    const auto id = file_id(*named);
    // A hard link to the executable under another name has the same device and inode, so it is
    // kept too. A named file without an id goes on to the removal, whose error is ignored.
    if (id && ((kept_exe && *id == *kept_exe) || (kept_backup && *id == *kept_backup))) {
      log::warn(kHandoverModeLog, "staged file is the worker executable itself; kept", {{"path", *named}});
      continue;
    }
    std::error_code ec;
    fs::remove(*named, ec);
  }
}

awaitable<ModuleResult> finish_by_handover(std::string version, std::string digest, fs::path exe,
                                           fs::path marker_path, Json payload, HandoverMode mode) {
  // Read once, before the preparation, so that the handover is prepared with a single value.
  const std::uint16_t old_port = mode.old_gateway_port();
  auto prepare = [&mode, &digest, old_port] { return mode.prepare(digest, old_port); };
  auto prepared = co_await blocking(std::move(prepare));
  if (!prepared) {
    // No prepared handover exists on this path, so only the marker and the swap are undone.
    auto undo = [&exe, &marker_path] { undo_install(exe, marker_path); };
    co_await blocking(std::move(undo));
    co_return Err{handover_error_reply(prepared.error())};
  }
  // The command carries the generation and token of this preparation, so it can only be built once
  // prepare has succeeded.
  auto spawn = [&mode, spec = replacement_command(exe, *prepared)] { return mode.spawn_replacement(spec); };
  auto child = co_await blocking(std::move(spawn));
  if (!child) {
    auto undo = [&mode, &prepared, &exe, &marker_path] {
      // The prepared handover goes first, then the install it was made for.
      mode.remove_prepared(*prepared);
      undo_install(exe, marker_path);
    };
    co_await blocking(std::move(undo));
    co_return Err{ModuleError::failed(fmt::format("cannot start replacement worker: {}", child.error().message()))};
  }
  // The staged files go only once the replacement has started. From here on no step returns an
  // error, and a file that cannot be deleted does not stop the handover.
  auto tidy = [&payload, &exe] { remove_named_staged_files(payload, exe); };
  co_await blocking(std::move(tidy));
  const auto pid = static_cast<std::uint32_t>(child->pid);
  log::info(kHandoverModeLog, "worker executable replaced by a signed release; handing over",
            {{"version", version}, {"generation", prepared->record.generation},
             {"replacement_pid", std::to_string(pid)}});
  // The reply is filled before the driver starts because the call below moves the prepared record
  // away; reading generation or port after that would read a moved-from object.
  Json reply = Json::object();
  reply["ok"] = true;
  reply["handover"] = true;
  reply["version"] = version;
  reply["generation"] = prepared->record.generation;
  reply["gatewayPort"] = prepared->record.gatewayPort;
  // The driver gets its own copies of both paths and shared ownership of the child, since this
  // coroutine's frame ends without waiting for it.
  mode.start_driver(handover::OldGenerationHandover{std::move(*prepared), std::make_shared<handover::ReplacementChild>(child->pid),
                                                    pid, exe, marker_path});
  co_return reply;
}

}  // namespace gpuz::selfupdate
