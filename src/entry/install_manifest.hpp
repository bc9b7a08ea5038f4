// "install-manifest": installs a manifest an installer rendered into a file,
// merged into the node's current one field by field, or replacing it ("--reset")
// with the old file archived and what it loses reported key by key.
#pragma once

#include "base/json_record.hpp"
#include "error.hpp"
#include "node/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gpuz {

struct InstallManifestOptions {
  std::optional<std::string> from;   // the rendered manifest
  std::vector<std::string> own_env;  // env keys the installer owns
  bool reset = false;
};

// The arguments after "install-manifest"; any other argument is refused.
WorkerResult<InstallManifestOptions> parse_install_manifest_options(const std::vector<std::string>& args);

// The merge rule: some fields from the rendered manifest, the others kept.
Manifest merge_installed_manifest(const Manifest& current, const Manifest& rendered,
                                  const std::vector<std::string>& own_env);

// What of the old manifest file (its bytes) the rendered manifest does not carry
// over, sorted.
std::vector<std::string> lost_after_reset(std::string_view old_bytes, const Manifest& rendered);

// "{file name}.before-reset.{seconds}" beside the manifest.
std::filesystem::path reset_archive_path(const std::filesystem::path& manifest_path, std::uint64_t now_secs);

struct InstallManifestOutcome {
  json::Value report;              // the one JSON line for standard output
  std::vector<std::string> notes;  // lines for standard error
};

// Runs the command against the manifest at `manifest_path`, with `now_secs` as the
// archive time. Blocks on the manifest lock: run it on the blocking pool.
WorkerResult<InstallManifestOutcome> install_manifest(const InstallManifestOptions& options,
                                                      const std::filesystem::path& manifest_path,
                                                      std::uint64_t now_secs);

}  // namespace gpuz
