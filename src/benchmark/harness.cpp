#include "benchmark/harness.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "node/build_info.hpp"
#include "selfupdate/minisign.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <exception>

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

// A copy of the harness without a name, in the first stage directory, written while
// the signature is checked. It gets its name only once the bytes it holds are
// verified: an unverified copy is never visible, and an interrupted run leaves
// nothing behind.
struct UnnamedCopy {
  UniqueFd fd;
  fs::path dir;
};

// An unnamed private file in `dir` (made when missing); nothing when the directory
// cannot hold one: the ordinary staging then runs after the check and says what
// went wrong.
std::optional<UnnamedCopy> open_unnamed_copy(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700));
  if (!fd) return std::nullopt;
  // The creation mode passed through the umask; the file must be exactly 0700.
  if (::fchmod(fd.get(), 0700) != 0) return std::nullopt;
  return UnnamedCopy{std::move(fd), dir};
}

std::optional<UnnamedCopy> write_unnamed_copy(std::string_view bytes, const fs::path& dir) {
  auto copy = open_unnamed_copy(dir);
  if (!copy || !write_all_fd(copy->fd.get(), bytes)) return std::nullopt;
  return copy;
}

// The verified copy under a staged name no other file holds, closed before anything
// starts it ("Text file busy" otherwise); nothing when it could not be named.
std::optional<fs::path> name_verified_copy(UnnamedCopy copy, std::uint64_t millis) {
  const std::string proc = fmt::format("/proc/self/fd/{}", copy.fd.get());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto n = g_stage_counter.fetch_add(1);
    fs::path path = copy.dir / fmt::format("gpu-zorvane-bench.verified.{}-{}-{}", millis, ::getpid(), n);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      copy.fd.reset();
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The read block of a local harness: the file streams through it once.
constexpr std::size_t kHarnessBlock = 1 << 20;

// A local harness read once: hashed for a prehashed signature and copied into an
// unnamed file of the first stage directory as it streams past, so that no copy of
// it is held in memory.
struct StreamedHarness {
  std::optional<gpuz::selfupdate::Blake2b512> digest;
  std::optional<UnnamedCopy> copy;
  std::string signature;
};

// The file is opened and refused exactly as a whole read of it would be, with the
// same texts; its signature is read after it, as then.
Result<StreamedHarness, std::string> stream_local_harness(const fs::path& path, const std::optional<fs::path>& signature,
                                                          const std::vector<fs::path>& stage_dirs) {
  auto cannot_read = [&](InputFileError e) -> Result<StreamedHarness, std::string> {
    return Err{fmt::format("cannot read {}: {}", path.string(), e.message())};
  };
  UniqueFd fd;
  for (;;) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    if (errno != EINTR) return cannot_read(InputFileError{InputFileError::Kind::Os, last_error()});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_read(InputFileError{InputFileError::Kind::Os, last_error()});
  if (!S_ISREG(st.st_mode)) return cannot_read(InputFileError{InputFileError::Kind::NotRegular});
  if (static_cast<std::uint64_t>(st.st_size) > kHarnessCap)
    return cannot_read(InputFileError{InputFileError::Kind::TooLarge, {}, kHarnessCap});
  StreamedHarness out;
  if (!stage_dirs.empty()) out.copy = open_unnamed_copy(stage_dirs.front());
  gpuz::selfupdate::Blake2b512Stream hash;
  // Not zeroed: a small harness touches only the pages its read fills.
  const auto block = std::make_unique_for_overwrite<char[]>(kHarnessBlock);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.get(), kHarnessBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_read(InputFileError{InputFileError::Kind::Os, last_error()});
    }
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what was read.
    total += static_cast<std::uint64_t>(n);
    if (total > kHarnessCap) return cannot_read(InputFileError{InputFileError::Kind::TooLarge, {}, kHarnessCap});
    const std::string_view piece(block.get(), static_cast<std::size_t>(n));
    hash.update(piece);
    if (out.copy && !write_all_fd(out.copy->fd.get(), piece)) out.copy.reset();
  }
  out.digest = hash.finish();
  auto sig = read_bench_signature(path, signature);
  if (!sig) return Err{std::move(sig).error()};
  out.signature = std::move(sig).value();
  return out;
}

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
  r.signing_key = gpuz::selfupdate::update_public_key();
  r.own_build = build::kBuildId;
  r.sources = harness_sources_from_env(ctx.config.paths.runtime_dir);
  r.release_base = gpuz::selfupdate::release_base_url(ctx.config.controller_urls);
  r.fetcher = std::make_shared<gpuz::selfupdate::HttpsArtifactFetcher>(ctx.config.paths.identity_dir, std::string());
  return r;
}

Result<std::string, std::string> read_bench_signature(const fs::path& harness,
                                                      const std::optional<fs::path>& signature) {
  if (signature) return read_signature_file(*signature, true);
  return read_signature_file(fs::path(harness.string() + std::string(kSignatureSuffix)), false);
}

namespace {

// The harness check over its bytes or its digest: `check(min_build)` verifies the
// signature with that build floor.
template <class Check>
Result<void, std::string> verify_bench_harness_with(Check check, std::string_view own_build) {
  auto first = check(own_build);
  if (first) return {};
  // Checked again without the build floor: when that passes, the build was the only
  // objection, and the operator needs to hear which side runs the older release.
  auto any_build = check("");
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

// The same for a prehashed signature, given the harness's digest.
Result<void, std::string> verify_bench_digest(std::string_view key, const gpuz::selfupdate::Blake2b512& digest,
                                              std::string_view signature, std::string_view own_build) {
  return verify_bench_harness_with(
      [&](std::string_view floor) {
        return gpuz::selfupdate::verify_signed_digest(key, digest, signature, kHarnessArtifact, floor);
      },
      own_build);
}

}  // namespace

Result<void, std::string> verify_bench_harness(std::string_view key, std::string_view bytes,
                                               std::string_view signature, std::string_view own_build) {
  return verify_bench_harness_with(
      [&](std::string_view floor) {
        return gpuz::selfupdate::verify_signed_artifact(key, bytes, signature, kHarnessArtifact, floor);
      },
      own_build);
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

  // A local harness, found, read, checked and named in one job of the blocking
  // pool: each hand-over between the pool and the scheduler costs a wake-up, many
  // times the work itself on a busy node.
  struct LocalAttempt {
    std::optional<fs::path> path;  // the operator's path, else the installation directory's
    std::optional<Result<fs::path, std::string>> staged;  // the verified copy, or the refusal
  };
  const std::string& key = *request.signing_key;
  LocalAttempt attempt = co_await blocking([&] {
    LocalAttempt a;
    a.path = src.bin ? std::optional<fs::path>(*src.bin) : installed_harness(src.install_dir);
    if (!a.path) return a;
    // Read once: hashed and copied as it streams past, the copy named once the
    // signature holds. A legacy signature, which signs the bytes themselves, or a
    // copy that could not be made, takes the whole read below.
    auto streamed = stream_local_harness(*a.path, src.signature, src.stage_dirs);
    if (!streamed) {
      a.staged = Err{std::move(streamed).error()};
      return a;
    }
    if (streamed->digest && gpuz::selfupdate::signature_is_prehashed(streamed->signature)) {
      auto verified = verify_bench_digest(key, *streamed->digest, streamed->signature, request.own_build);
      if (!verified) {
        a.staged = Err{std::move(verified).error()};
        return a;
      }
      if (streamed->copy) {
        if (auto named = name_verified_copy(std::move(*streamed->copy), epoch_millis_now())) a.staged = std::move(*named);
      }
    }
    return a;
  });
  if (attempt.staged) co_return std::move(*attempt.staged);
  const std::optional<fs::path>& local_path = attempt.path;
  auto local = co_await blocking([&]() -> std::optional<Result<HarnessArtifact, std::string>> {
    if (local_path) return read_local_harness(*local_path, src.signature);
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
    const gpuz::selfupdate::DownloadRequest harness_download{url, kHarnessCap};
    const gpuz::selfupdate::DownloadRequest signature_download{url + std::string(kSignatureSuffix), kSignatureCap};
    auto bytes = co_await gpuz::selfupdate::download_artifact(*request.fetcher, harness_download);
    if (!bytes) co_return Err{std::move(bytes).error()};
    auto sig = co_await gpuz::selfupdate::download_artifact(*request.fetcher, signature_download);
    if (!sig) co_return Err{std::move(sig).error()};
    if (!is_valid_utf8(*sig)) co_return Err{fmt::format("signature not UTF-8: {}", utf8_error(*sig))};
    artifact = HarnessArtifact{std::move(bytes).value(), std::move(sig).value()};
  }

  // The signature check and the private copy of the same bytes run side by side;
  // the copy is named only once the check passed. Neither job throws, so both have
  // ended before anything they share goes out of scope.
  std::optional<Result<void, std::string>> verified;
  std::optional<UnnamedCopy> copy;
  auto check = [&] {
    try {
      verified = verify_bench_harness(key, artifact.bytes, artifact.signature, request.own_build);
    } catch (const std::exception& e) {
      verified = Result<void, std::string>(Err{fmt::format("bench signature verification failed: {}", e.what())});
    }
  };
  auto write = [&] {
    try {
      if (!src.stage_dirs.empty()) copy = write_unnamed_copy(artifact.bytes, src.stage_dirs.front());
    } catch (const std::exception&) {
      copy.reset();
    }
  };
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (blocking(std::ref(check)) && blocking(std::ref(write)));
  }
  if (!*verified) co_return Err{std::move(*verified).error()};

  const std::uint64_t millis = epoch_millis_now();
  if (copy) {
    if (auto named = name_verified_copy(std::move(*copy), millis)) co_return std::move(*named);
  }
  co_return co_await blocking([&] { return stage_verified_harness(artifact.bytes, src.stage_dirs, millis); });
}

}  // namespace gpuz::benchmark
