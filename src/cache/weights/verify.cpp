#include "cache/weights/verify.hpp"

#include "base/task_group.hpp"

#include "base/files.hpp"
#include "base/text/hex.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text/utf8.hpp"
#include "cache/layout.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::cache::weights {

namespace fs = std::filesystem;
using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;

namespace {

constexpr std::string_view kVerifyLog = "gpu_zorvane_worker::weights";

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

json::ReadResult<MarkerFile> read_marker_file(const Node& n) {
  static const RecordSpec spec{"struct MarkerFile",
                               {{"path", Need::Required}, {"size", Need::Required}, {"mtime_ns", Need::Required}},
                               UnknownKeys::Skip};
  MarkerFile f;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    switch (field) {
      case 0: return json::into(f.path, json::read_string(v));
      case 1: return json::into(f.size, json::read_u64(v));
      default: return json::into(f.mtime_ns, json::read_i64(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return f;
}

json::ReadResult<VerificationMarker> read_marker(const Node& n) {
  static const RecordSpec spec{"struct VerificationMarker",
                               {{"version", Need::Required},
                                {"manifest", Need::Required},
                                {"verified_at", Need::Required},
                                {"node_id", Need::Required},
                                {"files", Need::Required}},
                               UnknownKeys::Skip};
  VerificationMarker m;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    switch (field) {
      case 0: return json::into(m.version, json::read_u32(v));
      case 1: return json::into(m.manifest, read_weights_manifest(v));
      case 2: return json::into(m.verified_at, json::read_i64(v));
      case 3: return json::into(m.node_id, json::read_string(v));
      default: return json::into(m.files, json::read_list(v, read_marker_file));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

// The limits a manifest must meet before a marker may stand for it.
bool manifest_within_marker_limits(const WeightsManifest& m) {
  if (m.version != 1) return false;
  if (m.files.empty() || m.files.size() > kManifestMaxFiles || m.total_size >= kManifestSizeLimit) return false;
  if (!validate_manifest_paths(m.files) || !manifest_is_consistent(m)) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : m.files) {
    if (f.size >= kManifestSizeLimit || !is_sha256_digest(f.sha256)) return false;
    if (!seen.insert(f.path).second) return false;
  }
  return true;
}

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

// The walk over the manifest's files, shared by the workers of one verification.
// Workers take indices in increasing order and never start one past a failure, so
// every file before the first failure is fully checked: the outcome is the one the
// sequential walk gives.
struct FileWalk {
  explicit FileWalk(std::shared_ptr<const VerifyRequest> r) : req(std::move(r)) {}

  std::shared_ptr<const VerifyRequest> req;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  std::mutex m;
  std::optional<WeightsError> failure;

  void fail(std::size_t i, WeightsError e) {
    std::lock_guard lk(m);
    if (i < first_failure.load()) {
      first_failure.store(i);
      failure = std::move(e);
    }
  }

  Result<void, WeightsError> check(std::size_t i) {
    const ManifestFile& f = req->manifest.files[i];
    auto path = resolve_manifest_file(req->content_dir, f.path);
    if (!path) return Err{std::move(path).error()};
    auto facts = stat_regular_file(*path);
    if (!facts) return Err{WeightsError::mismatch(fmt::format("missing file \"{}\"", f.path))};
    if (facts->size != f.size) {
      return Err{WeightsError::mismatch(
          fmt::format("file \"{}\" has {} bytes, the manifest declares {}", f.path, facts->size, f.size))};
    }
    HashProgress step = [this, i](std::uint64_t bytes) -> Result<void, WeightsError> {
      // An earlier file already failed: this one no longer matters.
      if (first_failure.load() < i) return Err{WeightsError::cancelled()};
      return report_verify_progress(*req, bytes);
    };
    std::optional<std::string> digest = arrived_digest(*path);
    if (digest) {
      if (auto r = step(0); !r) return Err{std::move(r).error()};
      if (auto r = step(f.size); !r) return Err{std::move(r).error()};
    } else {
      auto hashed = sha256_file_with_progress(*path, step);
      if (!hashed) return Err{std::move(hashed).error()};
      digest = std::move(hashed).value();
    }
    if (*digest != f.sha256) {
      return Err{WeightsError::mismatch(fmt::format("file \"{}\" content does not match its sha256", f.path))};
    }
    return {};
  }

  // The digest taken as the file at `path` arrived, while it is still that file.
  std::optional<std::string> arrived_digest(const fs::path& path) const {
    if (req->arrived.empty()) return std::nullopt;
    auto now = arrived_digest_of(path, "");
    if (!now) return std::nullopt;
    for (const auto& a : req->arrived) {
      if (a.device == now->device && a.inode == now->inode && a.size == now->size && a.mtime_ns == now->mtime_ns)
        return a.sha256;
    }
    return std::nullopt;
  }

  void run() {
    const std::size_t n = req->manifest.files.size();
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failure.load()) return;
      if (auto r = check(i); !r) fail(i, std::move(r).error());
    }
  }

  Result<void, WeightsError> outcome() {
    std::lock_guard lk(m);
    if (failure) return Err{*failure};
    return {};
  }
};

// Steps before any content is read: paths, consistency, the marker. Gives true
// when the marker proves the snapshot already.
Result<bool, WeightsError> verify_prelude(const VerifyRequest& req) {
  if (auto r = validate_manifest_paths(req.manifest.files); !r) return Err{std::move(r).error()};
  if (!manifest_is_consistent(req.manifest)) {
    return Err{WeightsError::invalid_input(
        "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model through Models -> "
        "Import")};
  }
  if (!req.full_check && marker_is_current(req.repo_dir, req.content_dir, req.manifest)) return true;
  return false;
}

void verify_epilogue(const VerifyRequest& req, std::chrono::steady_clock::time_point started) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::info(kVerifyLog, fmt::format("verified {} files ({} bytes) against manifest {} in {:.2f}s",
                                 req.manifest.files.size(), req.manifest.total_size,
                                 req.manifest.root_sha256.substr(0, 12), secs));
  record_verification_marker(req.repo_dir, req.manifest, req.content_dir, req.node_id);
}

}  // namespace

std::optional<FileFacts> stat_regular_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileFacts f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns)) {
      ns = std::numeric_limits<std::int64_t>::max();
    }
    f.mtime_ns = ns;
  }
  return f;
}

std::optional<ArrivedDigest> arrived_digest_of(const fs::path& path, std::string sha256) {
  auto facts = stat_regular_file(path);
  struct stat st;
  if (!facts || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  ArrivedDigest a;
  a.device = static_cast<std::uint64_t>(st.st_dev);
  a.inode = static_cast<std::uint64_t>(st.st_ino);
  a.size = facts->size;
  a.mtime_ns = facts->mtime_ns;
  a.sha256 = std::move(sha256);
  return a;
}

fs::path verification_marker_path(const fs::path& repo_dir) {
  fs::path dir = repo_dir.has_filename() ? repo_dir : repo_dir.parent_path();
  return dir.parent_path() / (cache::lossy_utf8(dir.filename().native()) + std::string(kMarkerSuffix));
}

Result<std::string, WeightsError> sha256_file_with_progress(const fs::path& path, const HashProgress& progress) {
  if (auto r = progress(0); !r) return Err{std::move(r).error()};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{io_error_with_context(fmt::format("open {}", path.string()), errno_code())};
  UniqueFd owned(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashBufferBytes]);
  for (;;) {
    if (auto r = progress(0); !r) return Err{std::move(r).error()};
    ssize_t n = ::read(fd, buf.get(), kHashBufferBytes);
    if (n < 0) return Err{io_error_with_context(fmt::format("read {}", path.string()), errno_code())};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    if (auto r = progress(static_cast<std::uint64_t>(n)); !r) return Err{std::move(r).error()};
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string encode_verification_marker(const VerificationMarker& m) {
  Value files = Value::array();
  for (const auto& f : m.files) {
    Value e = Value::object();
    e["path"] = f.path;
    e["size"] = f.size;
    e["mtime_ns"] = f.mtime_ns;
    files.push_back(std::move(e));
  }
  Value v = Value::object();
  v["version"] = m.version;
  v["manifest"] = weights_manifest_to_value(m.manifest);
  v["verified_at"] = m.verified_at;
  v["node_id"] = m.node_id;
  v["files"] = std::move(files);
  return v.dump();
}

json::ReadResult<VerificationMarker> decode_verification_marker(std::string_view text) {
  return json::read_text(text, read_marker);
}

std::optional<VerificationMarker> load_verification_marker(const fs::path& repo_dir) {
  // Only a regular file of a sane size is read: a FIFO or a device planted at the
  // marker's name must not stall or flood the staging.
  auto fd = open_nofollow(verification_marker_path(repo_dir), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMarkerMaxBytes) return std::nullopt;
  auto text = read_fd(fd->get());
  if (!text || text->size() > kMarkerMaxBytes) return std::nullopt;
  auto m = decode_verification_marker(*text);
  if (!m) return std::nullopt;
  return std::move(m).value();
}

MarkerSizeBound::MarkerSizeBound(std::string_view node_id) {
  // The frame without any file; each file then adds its two entries as they would
  // be encoded, one comma apart.
  VerificationMarker frame;
  frame.manifest.root_sha256 = std::string(64, '0');
  frame.manifest.total_size = kManifestSizeLimit;
  frame.verified_at = std::numeric_limits<std::int64_t>::max();
  frame.node_id = std::string(node_id);
  bytes_ = encode_verification_marker(frame).size();
}

void MarkerSizeBound::add(const ManifestFile& f) {
  Value listed = Value::object();
  listed["path"] = f.path;
  listed["sha256"] = f.sha256;
  listed["size"] = f.size;
  Value seen = Value::object();
  seen["path"] = f.path;
  seen["size"] = f.size;
  seen["mtime_ns"] = std::numeric_limits<std::int64_t>::max();
  bytes_ += listed.dump().size() + seen.dump().size() + 2;
}

std::uint64_t verification_marker_size_bound(const std::vector<ManifestFile>& files, std::string_view node_id) {
  MarkerSizeBound bound(node_id);
  for (const auto& f : files) bound.add(f);
  return bound.bytes();
}

bool marker_matches_manifest(const VerificationMarker& marker, const WeightsManifest& manifest,
                             const fs::path& content_dir) {
  const WeightsManifest& mm = marker.manifest;
  if (marker.version != 2) return false;
  if (mm.version != manifest.version || mm.total_size != manifest.total_size ||
      mm.files.size() != manifest.files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& a = mm.files[i];
    const auto& b = manifest.files[i];
    if (a.size != b.size || a.path != b.path || a.sha256 != b.sha256) return false;
  }
  if (mm.root_sha256 != manifest.root_sha256) return false;
  if (!manifest_within_marker_limits(manifest)) return false;
  if (marker.files.size() != manifest.files.size()) return false;
  // Each file's record found by its path: a walk of the marker per file would cost
  // billions of comparisons at the file limit.
  std::unordered_map<std::string_view, const MarkerFile*> by_path;
  by_path.reserve(marker.files.size());
  for (const auto& mf : marker.files) by_path.emplace(mf.path, &mf);
  for (const auto& f : manifest.files) {
    auto found = by_path.find(f.path);
    if (found == by_path.end()) return false;
    const MarkerFile* rec = found->second;
    if (rec->size != f.size) return false;
    auto path = resolve_manifest_file(content_dir, f.path);
    if (!path) return false;
    auto facts = stat_regular_file(*path);
    if (!facts || facts->size != f.size || facts->mtime_ns != rec->mtime_ns) return false;
  }
  return true;
}

bool marker_is_current(const fs::path& repo_dir, const fs::path& content_dir, const WeightsManifest& manifest) {
  auto marker = load_verification_marker(repo_dir);
  return marker && marker_matches_manifest(*marker, manifest, content_dir);
}

Result<void, WeightsError> write_verification_marker(const fs::path& repo_dir, const WeightsManifest& manifest,
                                                     const fs::path& content_dir, const std::string& node_id) {
  if (manifest.files.size() > kManifestMaxFiles) {
    return Err{WeightsError::refused(
        fmt::format("cannot record the verification: {}", manifest_file_limit_text(manifest.files.size())))};
  }
  VerificationMarker marker;
  marker.files.reserve(manifest.files.size());
  for (const auto& f : manifest.files) {
    auto path = resolve_manifest_file(content_dir, f.path);
    if (!path) return Err{std::move(path).error()};
    auto facts = stat_regular_file(*path);
    if (!facts) return Err{WeightsError::mismatch(fmt::format("cannot stat verified file \"{}\"", f.path))};
    if (facts->size != f.size) {
      return Err{WeightsError::mismatch(
          fmt::format("verified file \"{}\" has {} bytes, expected {}", f.path, facts->size, f.size))};
    }
    marker.files.push_back(MarkerFile{f.path, facts->size, facts->mtime_ns});
  }
  marker.version = 2;
  marker.manifest = manifest;
  marker.verified_at = now_secs();
  marker.node_id = node_id;
  std::string bytes;
  try {
    bytes = encode_verification_marker(marker);
  } catch (const std::exception& e) {
    return Err{WeightsError::marker_encode(e.what())};
  }
  if (bytes.size() > kMarkerMaxBytes) {
    return Err{WeightsError::refused(fmt::format(
        "cannot record the verification: its marker of {} bytes exceeds the limit of {} bytes", bytes.size(),
        kMarkerMaxBytes))};
  }
  fs::path target = verification_marker_path(repo_dir);
  if (!is_valid_utf8(target.filename().native())) {
    return Err{WeightsError::refused("verification marker path is not valid UTF-8")};
  }
  fs::path tmp = cache::path_with_suffix(target, ".tmp");
  {
    // Never through a link planted at the temporary's name.
    auto fd = open_nofollow(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return Err{io_error_with_context("write manifest verification marker", fd.error())};
    if (auto w = write_all_fd(fd->get(), bytes); !w) {
      ::unlink(tmp.c_str());
      return Err{io_error_with_context("write manifest verification marker", w.error())};
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto ec = errno_code();
    ::unlink(tmp.c_str());
    return Err{io_error_with_context("publish manifest verification marker", ec)};
  }
  return {};
}

void record_verification_marker(const fs::path& repo_dir, const WeightsManifest& manifest,
                                const fs::path& content_dir, const std::string& node_id) {
  if (auto r = write_verification_marker(repo_dir, manifest, content_dir, node_id); !r) {
    log::warn(kVerifyLog, fmt::format("could not write the manifest verification marker: {}", r.error().text()));
  }
}

void remove_verification_marker(const fs::path& repo_dir) {
  std::error_code ec;
  fs::remove(verification_marker_path(repo_dir), ec);
}

Result<void, WeightsError> report_verify_progress(const VerifyRequest& req, std::uint64_t bytes) {
  if (req.cancelled && req.cancelled->load(std::memory_order_relaxed)) return Err{WeightsError::cancelled()};
  if (req.reporter) gpuz::advance_activity_progress(*req.reporter, "verifying weights", bytes, req.progress_total);
  return {};
}

Result<void, WeightsError> verify_weights_against_manifest(const VerifyRequest& req) {
  auto fast = verify_prelude(req);
  if (!fast) return Err{std::move(fast).error()};
  if (*fast) return {};
  auto started = std::chrono::steady_clock::now();
  // The walk shares the request without owning it: it ends inside this call.
  FileWalk walk(std::shared_ptr<const VerifyRequest>(&req, [](const VerifyRequest*) {}));
  walk.run();
  if (auto r = walk.outcome(); !r) return r;
  verify_epilogue(req, started);
  return {};
}

awaitable<Result<void, WeightsError>> verify_weights(VerifyRequest request, unsigned parallel) {
  auto req = std::make_shared<const VerifyRequest>(std::move(request));
  auto prelude_job = [req] { return verify_prelude(*req); };
  Result<bool, WeightsError> fast = false;
  try {
    fast = co_await blocking(std::move(prelude_job));
  } catch (const std::exception& e) {
    co_return Err{WeightsError::task_failed(e.what())};
  }
  if (!fast) co_return Err{std::move(fast).error()};
  if (*fast) co_return Result<void, WeightsError>{};
  auto started = std::chrono::steady_clock::now();
  auto walk = std::make_shared<FileWalk>(req);
  std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(parallel, req->manifest.files.size()));
  TaskGroup hashers;
  std::vector<TaskHandle> handles;
  for (std::size_t k = 0; k < workers; ++k) {
    handles.push_back(hashers.spawn("weights-hash", [](std::shared_ptr<FileWalk> w) -> awaitable<void> {
      auto job = [w] { w->run(); };
      co_await blocking(std::move(job));
    }(walk)));
  }
  bool panicked = false;
  for (auto& h : handles) {
    co_await h.join();
    panicked = panicked || h.panicked();
  }
  co_await hashers.close();
  if (panicked) co_return Err{WeightsError::task_failed("a hashing task failed")};
  if (auto r = walk->outcome(); !r) co_return r;
  auto epilogue_job = [req, started] { verify_epilogue(*req, started); };
  try {
    co_await blocking(std::move(epilogue_job));
  } catch (const std::exception& e) {
    // The files are proven; only the marker (which is best effort) was lost.
    log::warn(kVerifyLog, fmt::format("could not write the manifest verification marker: {}", e.what()));
  }
  co_return Result<void, WeightsError>{};
}

}  // namespace gpuz::cache::weights
