/*
 * Finds the running executable through /proc/self/exe, hashes that file with SHA-256 and joins the
 * digest to constants fixed at build time in one record, which can also be rendered as JSON. The
 * digest lives in a process-wide variable behind a mutex, so later records reuse it. Only a
 * success is stored: after a failed read the next request resolves the link and hashes again.
 */
#include "node/build_info.hpp"

#include "base/files.hpp"
#include "base/text/hex.hpp"
#include "base/text/quote.hpp"

#include <fmt/format.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace gpuz {

namespace {

std::mutex g_hash_mutex;
std::optional<std::string> g_hash;  // the executable's digest, once computed

// The kernel's mark on the link of an executable whose path no longer holds it.
constexpr std::string_view kDeletedMark = " (deleted)";

WorkerError unreadable_file(const std::string& path, std::error_code ec) {
  return WorkerError::io(ec, fmt::format("cannot read {}: {}", quoted_literal(path), ec.message()));
}

}  // namespace

WorkerResult<std::string> sha256_file_hex(const std::string& exe_path) {
  int fd = ::open(exe_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{unreadable_file(exe_path, last_error())};
  // The guard owns the descriptor from here on, so the early return inside the read loop closes it
  // too.
  UniqueFd guard(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal that interrupts the read before it transfers data leaves the file offset where it
      // was, so trying again skips nothing.
      if (errno == EINTR) continue;
      return Err{unreadable_file(exe_path, last_error())};
    }
    if (n == 0) break;
    // Only the n bytes just read count: after a short read the rest of the buffer still holds
    // bytes of an earlier round.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // For SHA-256 len is 32, which gives 64 hex digits.
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<RunningExecutable, std::error_code> running_executable() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{ec};
  std::string path = link.string();
  RunningExecutable out;
  // For example, "/opt/gpuz (deleted)" becomes "/opt/gpuz" with replaced set. The mark is 10
  // characters, and collect_build_info appends it again before it opens the file.
  if (path.ends_with(kDeletedMark)) {
    path.resize(path.size() - kDeletedMark.size());
    out.replaced = true;
  }
  out.path = std::move(path);
  return out;
}

WorkerResult<BuildInfo> collect_build_info() {
  std::optional<std::string> cached;
  {
    // The lock covers just the copy, so no thread waits here while another one reads the whole
    // executable.
    std::lock_guard lk(g_hash_mutex);
    cached = g_hash;
  }
  if (!cached) {
    auto exe = running_executable();
    if (!exe) {
      return Err{WorkerError::io(exe.error(), fmt::format("cannot resolve /proc/self/exe: {}", exe.error().message()))};
    }
    // The file is opened by the name the link gives, as the kernel writes it.
    const std::string link_target = exe->replaced ? exe->path.string() + std::string(kDeletedMark) : exe->path.string();
    auto h = sha256_file_hex(link_target);
    if (!h) {
      // A path that no longer holds this process's executable (an update or a hand
      // install renamed another file over it) is named as the operator knows it.
      if (exe->replaced) {
        return Err{WorkerError::io(
            h.error().os_error(),
            fmt::format("cannot read the running executable {}: it was replaced or removed after this process "
                        "started ({})",
                        quoted_literal(exe->path.string()), h.error().os_error().message()))};
      }
      return Err{std::move(h).error()};
    }
    std::lock_guard lk(g_hash_mutex);
    // Another thread may have stored a digest while this one was hashing. The stored one stays and
    // is returned, so the records of one process agree.
    if (!g_hash) g_hash = *h;
    cached = g_hash;
  }
  BuildInfo b;
  b.buildId = build::kBuildId;
  b.buildProfile = build::kProfile;
  b.builtAt = build::kBuiltAt;
  b.commit = build::kCommit;
  b.dirty = build::kDirty;
  b.artifactSha256 = *cached;
  b.protocolRevision = build::kProtocolRevision;
  return b;
}

const char* build_profile_name(BuildProfile p) { return p == BuildProfile::Release ? "release" : "debug"; }
const char* debug_build_profile(BuildProfile p) { return p == BuildProfile::Release ? "Release" : "Debug"; }

// An ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
nlohmann::ordered_json build_info_to_value(const BuildInfo& info) {
  nlohmann::ordered_json j;
  j["buildId"] = info.buildId;
  j["buildProfile"] = build_profile_name(info.buildProfile);
  j["builtAt"] = info.builtAt;
  j["commit"] = info.commit;
  j["dirty"] = info.dirty;
  j["artifactSha256"] = info.artifactSha256;
  j["protocolRevision"] = info.protocolRevision;
  return j;
}

std::string write_build_info_json(const BuildInfo& info) { return build_info_to_value(info).dump(); }

}  // namespace gpuz
