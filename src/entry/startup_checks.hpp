// What the start-up says about settings and files it cannot use as given: each is
// named once, with what is used instead, so that a typo in a unit file or a broken
// manifest does not silently change what the node does.
#pragma once

#include "base/runtime.hpp"
#include "config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gpuz {

// One warning per fallback: "setting cannot be used as given" with the fields
// setting, value, expected and using.
void log_setting_fallbacks(const std::vector<SettingFallback>& fallbacks);

// The labels of "NODE_LABELS" that the registration leaves out (a key of 64 or more
// characters) or cuts (a value past 253 characters).
std::vector<SettingFallback> label_fallbacks();

// The daemon's settings that fall back (the configuration's, the switches taken
// otherwise than meant, the labels', the listeners' connection limits, the
// listener ports' and the HTTP-forward allow-list's), in that order.
std::vector<SettingFallback> daemon_setting_fallbacks();

// The node manifest as the start-up reads it: nothing when it reads or does not
// exist, else the reason it cannot be read. File work: run it on the blocking pool.
std::optional<std::string> unreadable_manifest(const std::filesystem::path& path);

// Logs "cannot read the node manifest; starting without it" with path and error
// when the manifest exists and cannot be read.
void warn_unreadable_manifest(const std::filesystem::path& path, const std::optional<std::string>& error);

// The last line of a command that failed: "[worker] {text}" on standard error, or,
// when the log writes JSON lines, an ERROR event of the same text with the exit code.
// Nothing is logged after it but by the calling thread.
void write_final_error(std::string_view text, int exit_code);

// The settings that fall back and an unreadable manifest, named at the daemon's
// start-up (`log_setting_fallbacks`, `warn_unreadable_manifest`).
awaitable<void> report_startup_fallbacks(std::filesystem::path manifest_path);

}  // namespace gpuz
