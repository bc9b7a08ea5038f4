// The benchmark harness a run starts: its bytes are obtained afresh for every run
// (an operator's path, the installation directory or the controller's release
// endpoint), their minisign signature is checked with the build's key and bound to
// "gpu-zorvane-bench" and to a build no older than this worker, and the verified
// bytes are written into a new private executable, the only file ever started.
// Without a key, a signature or a valid signature nothing runs.
#pragma once

#include "base/runtime.hpp"
#include "base/result.hpp"
#include "module.hpp"
#include "selfupdate/release.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::benchmark {

inline constexpr std::string_view kHarnessArtifact = "gpu-zorvane-bench";
inline constexpr std::uint64_t kHarnessCap = 536870912;   // 512 MiB
inline constexpr std::uint64_t kSignatureCap = 8192;
inline constexpr const char* kDefaultInstallDir = "/usr/local/lib/gpu-zorvane";
inline constexpr const char* kStateDir = "/var/lib/gpu-zorvane";

// Where harness bytes and signatures may come from and where verified copies go.
struct HarnessSources {
  std::optional<std::filesystem::path> bin;        // "GPUZ_BENCH_BIN"
  std::optional<std::filesystem::path> signature;  // "GPUZ_BENCH_SIG"
  std::filesystem::path install_dir = kDefaultInstallDir;
  // Tried in order; the first that takes the copy wins.
  std::vector<std::filesystem::path> stage_dirs;
};

// The sources as the environment sets them: "GPUZ_BENCH_BIN", "GPUZ_BENCH_SIG",
// "GPUZ_BENCH_DIR", and "GPUZ_BENCH_EXEC_DIR" as the only staging directory, else
// the state directory then `runtime_dir`. Empty or non-UTF-8 values count as unset.
HarnessSources harness_sources_from_env(const std::filesystem::path& runtime_dir);

struct HarnessRequest {
  std::optional<std::string> signing_key;  // the build's minisign public key
  std::string own_build;                   // the oldest build a harness may be signed for
  HarnessSources sources;
  std::optional<std::string> release_base;
  std::shared_ptr<gpuz::selfupdate::ArtifactFetcher> fetcher;  // for the release endpoint
};

// The request a session makes: the build's key and id, the environment's sources,
// the session's release base, and downloads trusting the node's controller CA.
HarnessRequest harness_request_for(const ModuleContext& ctx);

// Obtains, verifies and stages the harness for one run: the staged path, or the
// operator text of the first step that failed. File work runs on the blocking pool.
awaitable<Result<std::filesystem::path, std::string>> obtain_bench_harness(const HarnessRequest& request);

// The signature text of a local harness: `signature` when given, else the
// harness's path with ".minisig" appended.
Result<std::string, std::string> read_bench_signature(const std::filesystem::path& harness,
                                                      const std::optional<std::filesystem::path>& signature);

// Checks the signature over `bytes`; the error tells a harness signed for an older
// build apart from any other refusal.
Result<void, std::string> verify_bench_harness(std::string_view key, std::string_view bytes,
                                               std::string_view signature, std::string_view own_build);

// Writes verified bytes into a new file "gpu-zorvane-bench.verified.{millis}-{pid}-{n}"
// of the first directory that takes it: created exclusively and without following
// links, mode 0700, closed before it is returned. Sessions staging in the same
// millisecond get distinct files.
Result<std::filesystem::path, std::string> stage_verified_harness(std::string_view bytes,
                                                                  const std::vector<std::filesystem::path>& dirs,
                                                                  std::uint64_t millis);

}  // namespace gpuz::benchmark
