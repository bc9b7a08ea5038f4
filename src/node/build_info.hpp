// Which build of the worker is running: constants fixed when the executable was
// built, plus the SHA-256 of the executable file itself.
#pragma once

#include "error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include <ostream>
#include <string>

namespace gpuz {

enum class BuildProfile { Release, Debug };

namespace build {
// Injected by the build (generated source).
extern const char* const kBuildId;  // YYYYMMDDHHMMSS-<40 hex commit>
extern const char* const kBuiltAt;  // RFC 3339 UTC, no fraction
extern const char* const kCommit;
extern const bool kDirty;
extern const BuildProfile kProfile;
// The control-protocol revision this build speaks. It changes only when the
// control protocol does; the controller refuses a worker that speaks another.
inline constexpr const char* kProtocolRevision = "5b1e0f3c9a7d24e8b6c1f0a9d3e57b28c4a6e1d9f07b3c5a8e2d4f6b1a9c7e30";
}  // namespace build

struct BuildInfo {
  std::string buildId;
  BuildProfile buildProfile = BuildProfile::Release;
  std::string builtAt;
  std::string commit;
  bool dirty = false;
  std::string artifactSha256;
  std::string protocolRevision;
};

// This process's executable as the kernel's link names it: the path it was started
// from, and whether that path no longer holds it (another file was renamed over
// it, or it was removed).
struct RunningExecutable {
  std::filesystem::path path;
  bool replaced = false;
};
Result<RunningExecutable, std::error_code> running_executable();

// A fresh record each call; the executable is hashed at most once per process.
WorkerResult<BuildInfo> collect_build_info();
// Hashes the file behind `exe_path` (the cache is bypassed); exposed for tests.
WorkerResult<std::string> sha256_file_hex(const std::string& exe_path);

nlohmann::ordered_json build_info_to_value(const BuildInfo& info);
// Compact JSON without blanks or a line end.
std::string write_build_info_json(const BuildInfo& info);
const char* debug_build_profile(BuildProfile p);
const char* build_profile_name(BuildProfile p);

}  // namespace gpuz
