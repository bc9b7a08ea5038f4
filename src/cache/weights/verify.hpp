// Weights verification: every file of a staged snapshot hashed and compared with
// the weights manifest, and the verification marker that remembers a successful
// proof beside the repository directory (<hub>/<dir>.gpuz.manifest.ok). A marker is
// trusted only while it describes the same manifest and every file keeps the size
// and modification time it had when it was hashed.
#pragma once

#include "base/runtime.hpp"
#include "module/activity.hpp"
#include "cache/weights/manifest.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::cache::weights {

inline constexpr std::size_t kHashBufferBytes = 1048576;
inline constexpr std::string_view kMarkerSuffix = ".gpuz.manifest.ok";
// A marker larger than this is not read (a marker of the most files a manifest may
// list, with usual path lengths, is a few tens of MiB); none this large is written.
inline constexpr std::uint64_t kMarkerMaxBytes = std::uint64_t{1} << 26;

struct MarkerFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const MarkerFile&) const = default;
};

struct VerificationMarker {
  std::uint32_t version = 2;
  WeightsManifest manifest;
  std::int64_t verified_at = 0;
  std::string node_id;
  std::vector<MarkerFile> files;
};

struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Size and modification time (ns, capped at 2^63-1, 0 before 1970) of a regular
// file, links followed; none for anything else.
std::optional<FileFacts> stat_regular_file(const std::filesystem::path& path);

// <parent of repo_dir>/<repo dir name>.gpuz.manifest.ok.
std::filesystem::path verification_marker_path(const std::filesystem::path& repo_dir);

// Called with 0 before each block and with each block's byte count after it; an
// error stops the hashing with that error.
using HashProgress = std::function<Result<void, WeightsError>(std::uint64_t bytes)>;

// SHA-256 through one 1 MiB buffer, as 64 lower-case hexadecimal digits.
Result<std::string, WeightsError> sha256_file_with_progress(const std::filesystem::path& path,
                                                            const HashProgress& progress);

std::optional<VerificationMarker> load_verification_marker(const std::filesystem::path& repo_dir);
// The most bytes the marker of a manifest listing `files` can take when `node_id`
// writes it: the digests as given, every modification time and the verification
// time at their widest. Lets an import learn before hashing anything whether the
// marker it would write could be read back.
std::uint64_t verification_marker_size_bound(const std::vector<ManifestFile>& files, std::string_view node_id);
// The same bound counted one listed file at a time, so that a list past the limit
// is found without the list standing whole in memory.
class MarkerSizeBound {
 public:
  explicit MarkerSizeBound(std::string_view node_id);
  void add(const ManifestFile& f);
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};
bool marker_matches_manifest(const VerificationMarker& marker, const WeightsManifest& manifest,
                             const std::filesystem::path& content_dir);
bool marker_is_current(const std::filesystem::path& repo_dir, const std::filesystem::path& content_dir,
                       const WeightsManifest& manifest);
// Refuses, naming the limit, a manifest of more files than kManifestMaxFiles or one
// whose marker would exceed kMarkerMaxBytes: no marker is written that
// load_verification_marker and marker_matches_manifest would not accept.
Result<void, WeightsError> write_verification_marker(const std::filesystem::path& repo_dir,
                                                     const WeightsManifest& manifest,
                                                     const std::filesystem::path& content_dir,
                                                     const std::string& node_id);
// Writes the marker; a failure is logged, never returned.
void record_verification_marker(const std::filesystem::path& repo_dir, const WeightsManifest& manifest,
                                const std::filesystem::path& content_dir, const std::string& node_id);
void remove_verification_marker(const std::filesystem::path& repo_dir);

// Compact JSON, keys version, manifest, verified_at, node_id, files.
std::string encode_verification_marker(const VerificationMarker& m);
json::ReadResult<VerificationMarker> decode_verification_marker(std::string_view text);

// A file's SHA-256 taken while its bytes were written, with what ties it to that
// file as it was then: device, inode, size and modification time. A verification
// takes the digest instead of reading the file again only while all four still hold
// (the same trust the verification marker puts in size and time).
struct ArrivedDigest {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
};

// The facts of the regular file at `path` (links followed) as an ArrivedDigest
// keeps them, with `sha256` as given; none for anything else.
std::optional<ArrivedDigest> arrived_digest_of(const std::filesystem::path& path, std::string sha256);

struct VerifyRequest {
  std::filesystem::path repo_dir;
  std::filesystem::path content_dir;
  WeightsManifest manifest;
  std::string node_id;
  std::optional<gpuz::ActivityReporter> reporter;
  std::shared_ptr<const std::atomic<bool>> cancelled;  // the stage operation's flag
  std::uint64_t progress_total = 0;                     // the manifest's total_size
  bool full_check = false;                              // bypass the marker
  std::vector<ArrivedDigest> arrived;                   // digests taken as the files arrived
};

// The progress step of a verification: `Cancelled` once the operation's flag is
// set, else the bytes go to the reporter as "verifying weights".
Result<void, WeightsError> report_verify_progress(const VerifyRequest& req, std::uint64_t bytes);

// The whole verification in the calling thread (run it on the blocking pool):
// paths, consistency, the marker's fast path, then every file in manifest order.
Result<void, WeightsError> verify_weights_against_manifest(const VerifyRequest& req);

// The same, with the files hashed up to `parallel` at a time on the blocking pool;
// the result is the first failure in manifest order, as the sequential walk gives.
awaitable<Result<void, WeightsError>> verify_weights(VerifyRequest req, unsigned parallel);

}  // namespace gpuz::cache::weights
