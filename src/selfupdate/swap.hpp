// Replacing the worker executable in place with a rollback backup beside it, and
// putting that backup back.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace gpuz::selfupdate {

// The running executable's path, without the kernel's " (deleted)" mark of a file
// that was replaced after the process started.
Result<std::filesystem::path, std::error_code> current_exe_path();

// The executable path with its extension replaced (or added): "new" names the bytes
// being installed, "bak" the previous executable.
std::filesystem::path staging_path_for(const std::filesystem::path& exe);
std::filesystem::path backup_path_for(const std::filesystem::path& exe);

// The one temporary the backup is copied into before it is renamed over `backup`:
// ".{backup name}.tmp" beside it.
std::filesystem::path backup_temporary_path_for(const std::filesystem::path& backup);

// Writes `bytes` beside the executable (mode 0755, synced), copies the current
// executable to the backup's temporary, synced and renamed over the backup, calls
// `before_rename` (when given), renames the new file over the executable and syncs
// the directory. A failure before the rename (a write cut short by a full disk,
// `before_rename`'s failure) leaves the executable untouched and no staging file;
// a failure to sync the directory
// puts the backup back.
Result<void, std::string> swap_worker_binary(const std::filesystem::path& exe, std::string_view bytes,
                                             const std::function<Result<void, std::string>()>& before_rename = {});

// Renames the backup over the executable and syncs the directory.
Result<void, std::string> restore_rollback_backup(const std::filesystem::path& exe);

}  // namespace gpuz::selfupdate
