#include "benchmark/harness.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "node/build_info.hpp"
#include "selfupdate/minisign.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::benchmark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHarnessPrefix = "gpu-zorvane-bench-";
constexpr std::string_view kSignatureSuffix = ".minisig";

// Tells apart the copies of sessions that stage in the same millisecond.
std::atomic<std::uint64_t> g_stage_counter{0};

// Harness bytes and their signature text, read or downloaded.
struct HarnessArtifact {
  std::string bytes;
  std::string signature;
};

std::string utf8_error(std::string_view s) {
  std::size_t i = 0;
  std::uint32_t cp = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) break;
    i += n;
  }
  return fmt::format("invalid utf-8 sequence at byte {}", i);
}

Result<std::string, std::string> read_signature_file(const fs::path& path, bool named) {
  auto fail = [&](std::string reason) -> Result<std::string, std::string> {
    if (named) return Err{fmt::format("cannot read signature {}: {}", path.string(), reason)};
    return Err{fmt::format("bench signature {} missing (fail-closed): {}", path.string(), reason)};
  };
  auto text = read_input_file(path, kSignatureCap);
  if (!text) return fail(text.error().message());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(text).value();
}

Result<HarnessArtifact, std::string> read_local_harness(const fs::path& path,
                                                        const std::optional<fs::path>& signature) {
  auto bytes = read_input_file(path, kHarnessCap);
  if (!bytes) return Err{fmt::format("cannot read {}: {}", path.string(), bytes.error().message())};
  auto sig = read_bench_signature(path, signature);
  if (!sig) return Err{std::move(sig).error()};
  return HarnessArtifact{std::move(bytes).value(), std::move(sig).value()};
}

// The harness of the installation directory: its exact entry when that is a
// regular file, else the versioned entry whose name sorts last.
std::optional<fs::path> installed_harness(const fs::path& dir) {
  struct stat st {};
  const fs::path exact = dir / kHarnessArtifact;
  if (::stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with(kHarnessPrefix) || name.ends_with(kSignatureSuffix)) continue;
    if (!best || name > *best) best = std::move(name);
  }
  if (!best) return std::nullopt;
  return dir / *best;
}

std::optional<std::string> env_path_text(const char* name) { return env_non_empty(name); }

}  // namespace

HarnessSources harness_sources_from_env(const fs::path& runtime_dir) {
  HarnessSources s;
  if (auto v = env_path_text("GPUZ_BENCH_BIN")) s.bin = *v;
  if (auto v = env_path_text("GPUZ_BENCH_SIG")) s.signature = *v;
  if (auto v = env_path_text("GPUZ_BENCH_DIR")) s.install_dir = *v;
  if (auto v = env_path_text("GPUZ_BENCH_EXEC_DIR")) {
    s.stage_dirs = {*v};
  } else {
    s.stage_dirs = {kStateDir, runtime_dir};
  }
  return s;
}

HarnessRequest harness_request_for(const ModuleContext& ctx) {
  HarnessRequest r;
  r.signing_key = modules::update_public_key();
  r.own_build = build::kBuildId;
  r.sources = harness_sources_from_env(ctx.config.paths.runtime_dir);
  r.release_base = modules::release_base_url(ctx.config.controller_urls);
  r.fetcher = std::make_shared<modules::HttpsArtifactFetcher>(ctx.config.paths.identity_dir, std::string());
  return r;
}

Result<std::string, std::string> read_bench_signature(const fs::path& harness,
                                                      const std::optional<fs::path>& signature) {
  if (signature) return read_signature_file(*signature, true);
  return read_signature_file(fs::path(harness.string() + std::string(kSignatureSuffix)), false);
}

Result<void, std::string> verify_bench_harness(std::string_view key, std::string_view bytes,
                                               std::string_view signature, std::string_view own_build) {
  auto first = modules::verify_signed_artifact(key, bytes, signature, kHarnessArtifact, own_build);
  if (first) return {};
  // Checked again without the build floor: when that passes, the build was the only
  // objection, and the operator needs to hear which side runs the older release.
  auto any_build = modules::verify_signed_artifact(key, bytes, signature, kHarnessArtifact, "");
  if (any_build) {
    return Err{fmt::format(
        "downgrade refused: the controller serves gpu-zorvane-bench build {}, older than this worker (build {}) — "
        "the controller runs an older release than its workers (rolled back?). A worker never runs an older "
        "bench: reinstall this worker from the controller's release, or move the controller back up to the "
        "worker's release",
        any_build->build, own_build)};
  }
  return Err{fmt::format("bench signature verification failed: {}", first.error())};
}

Result<fs::path, std::string> stage_verified_harness(std::string_view bytes, const std::vector<fs::path>& dirs,
                                                     std::uint64_t millis) {
  std::string last = "no stage dir candidate";
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      last = fmt::format("cannot create {}: {}", dir.string(), ec.message());
      continue;
    }
    // A name another session (or anything else) already holds is never reused: the
    // next number is taken, so no run truncates a file another is about to start.
    UniqueFd fd;
    fs::path path;
    std::error_code open_error;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto n = g_stage_counter.fetch_add(1);
      path = dir / fmt::format("gpu-zorvane-bench.verified.{}-{}-{}", millis, ::getpid(), n);
      auto opened = open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL, 0700);
      if (opened) {
        fd = std::move(opened).value();
        break;
      }
      open_error = opened.error();
      if (open_error != std::errc::file_exists) break;
    }
    if (!fd) {
      last = fmt::format("cannot stage bench binary in {}: {}", dir.string(), open_error.message());
      continue;
    }
    if (auto w = write_all_fd(fd.get(), bytes); !w) {
      fd.reset();
      ::unlink(path.c_str());
      last = fmt::format("cannot stage bench binary in {}: {}", dir.string(), w.error().message());
      continue;
    }
    // The creation mode passed through the umask; the file must be exactly 0700.
    if (::fchmod(fd.get(), 0700) != 0) {
      auto e = last_error();
      fd.reset();
      ::unlink(path.c_str());
      return Err{fmt::format("cannot chmod bench binary: {}", e.message())};
    }
    fd.reset();  // closed before anything starts it ("Text file busy" otherwise)
    return path;
  }
  return Err{std::move(last)};
}

awaitable<Result<fs::path, std::string>> obtain_bench_harness(const HarnessRequest& request) {
  if (!request.signing_key) {
    co_return Err{std::string("bench execution refused: no signing key embedded (fail-closed)")};
  }
  const HarnessSources& src = request.sources;

  // A local harness: the operator's path, else the installation directory.
  auto local = co_await blocking([&]() -> std::optional<Result<HarnessArtifact, std::string>> {
    if (src.bin) return read_local_harness(*src.bin, src.signature);
    if (auto installed = installed_harness(src.install_dir)) return read_local_harness(*installed, src.signature);
    return std::nullopt;
  });

  HarnessArtifact artifact;
  if (local) {
    if (!*local) co_return Err{std::move(*local).error()};
    artifact = std::move(*local).value();
  } else {
    if (!request.release_base) {
      co_return Err{std::string("no controller release endpoint to fetch gpu-zorvane-bench from")};
    }
    if (!request.fetcher) co_return Err{std::string("no downloader for the controller release endpoint")};
    const std::string url = fmt::format("{}/{}", *request.release_base, kHarnessArtifact);
    // Named, not temporaries: the download keeps a reference to its request.
    const modules::DownloadRequest harness_download{url, kHarnessCap};
    const modules::DownloadRequest signature_download{url + std::string(kSignatureSuffix), kSignatureCap};
    auto bytes = co_await modules::download_artifact(*request.fetcher, harness_download);
    if (!bytes) co_return Err{std::move(bytes).error()};
    auto sig = co_await modules::download_artifact(*request.fetcher, signature_download);
    if (!sig) co_return Err{std::move(sig).error()};
    if (!is_valid_utf8(*sig)) co_return Err{fmt::format("signature not UTF-8: {}", utf8_error(*sig))};
    artifact = HarnessArtifact{std::move(bytes).value(), std::move(sig).value()};
  }

  const std::string& key = *request.signing_key;
  auto verified = co_await blocking(
      [&] { return verify_bench_harness(key, artifact.bytes, artifact.signature, request.own_build); });
  if (!verified) co_return Err{std::move(verified).error()};

  const std::uint64_t millis = epoch_millis_now();
  co_return co_await blocking([&] { return stage_verified_harness(artifact.bytes, src.stage_dirs, millis); });
}

}  // namespace gpuz::benchmark
