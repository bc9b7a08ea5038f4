// The node manifest: the node's declarative configuration, its JSON form, its
// checks, and the one file that holds it (located, read, locked, patched and
// replaced atomically).
//
// Readers read the file afresh whenever they need a field and take no lock; the
// file is only ever replaced by a rename, so a reader sees the old or the new
// manifest, never a mix. Writers hold `lock_node_manifest` across load, change,
// validation and persist.
#pragma once

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gpuz {

inline constexpr std::uint32_t kManifestSchemaVersion = 2;
// A real manifest, rendered or installed, is a few kilobytes: anything far above
// that is refused before it is buffered.
inline constexpr std::uint64_t kManifestReadLimit = 4 * 1024 * 1024;

// One model cache disk.
struct CacheDisk {
  std::string hostPath;
  std::optional<std::string> label;
  std::optional<std::string> containerPath;
  std::optional<double> budgetGb;
  bool readOnly = false;
  bool operator==(const CacheDisk&) const = default;
};

// The shared model origin: a host directory, or an NFS export.
struct SharedOriginPath {
  std::string hostPath;
  bool operator==(const SharedOriginPath&) const = default;
};
struct SharedOriginNfs {
  std::string host;
  std::string export_;  // the key "export"
  std::optional<std::string> subpath;
  std::optional<std::uint16_t> nfsPort;
  std::optional<std::uint16_t> mountPort;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  bool operator==(const SharedOriginNfs&) const = default;
};
using SharedOrigin = std::variant<SharedOriginPath, SharedOriginNfs>;

// Limits for serving cached model files to peers.
struct PeerServe {
  bool enabled = true;
  std::uint32_t aggregateMiBps = 0;
  std::uint32_t maxSessions = 4;
  bool operator==(const PeerServe&) const = default;
};

struct EvictionPolicy {
  bool allowUnmanaged = false;
  std::optional<double> freeSpaceFloorGb;
  bool operator==(const EvictionPolicy&) const = default;
};

// The proxy container of a controller node.
struct ProxyContainer {
  std::string containerName = "gpu-zorvane-proxy";
  std::uint16_t listenPort = 0;
  std::uint64_t drainTimeoutSecs = 900;
  std::map<std::string, std::string> env;
  bool operator==(const ProxyContainer&) const = default;
};

// GPU selection of the host application container: a text ("all") or GPU indices.
using Gpus = std::variant<std::string, std::vector<std::uint32_t>>;

struct Manifest {
  std::uint32_t schemaVersion = kManifestSchemaVersion;
  std::string image;
  std::string containerName = "gpu-zorvane";
  std::string mode = "worker";
  std::string cluster = "default";
  std::string networkMode = "host";
  Gpus gpus = std::string("all");
  std::string restartPolicy = "unless-stopped";
  std::string dataRoot;
  std::vector<CacheDisk> cacheDisks;
  std::optional<SharedOrigin> sharedOrigin;
  bool sharedOriginInventory = true;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secretsRef;  // never reported, never patched
  std::optional<std::string> ledBinary;
  PeerServe peerServe;
  EvictionPolicy eviction;
  bool externalRental = false;
  std::optional<ProxyContainer> proxy;
  bool operator==(const Manifest&) const = default;
};

// ---- record ---------------------------------------------------------------------

// Reads a manifest (no validation, no schema upgrade).
json::ReadResult<Manifest> manifest_from_node(const json::Node& n);
json::ReadResult<Manifest> manifest_from_value(const json::Value& v);
json::ReadResult<Manifest> manifest_from_text(std::string_view text);

// Every field, in declaration order at every level; none is written as null.
json::Value manifest_to_value(const Manifest& m);

// The first rule the manifest breaks, or success.
Result<void, std::string> validate_node_manifest(const Manifest& m);

// What host status and the install report show: no secret values, no origin, no env.
json::Value manifest_public_view(const Manifest& m);

// True when the text holds anything but white space.
bool is_non_blank(std::string_view text);
// A controller manifest: a non-blank image and a mode other than exactly "worker".
bool manifest_declares_app_container(const Manifest& m);

// ---- file -----------------------------------------------------------------------


// The manifest's directory ("." when the path has none), its file name
// ("manifest.json" when the path has none that is valid UTF-8) and the lock file.
std::filesystem::path manifest_dir(const std::filesystem::path& path);
std::string manifest_file_name(const std::filesystem::path& path);
std::filesystem::path manifest_lock_path(const std::filesystem::path& path);
// The temporary name of the write with sequence number `seq`, and the number the
// next write of this process takes.
std::filesystem::path manifest_temp_path(const std::filesystem::path& path, std::uint64_t seq);
std::uint64_t next_manifest_write_sequence();

// Reads and parses the file; a schema-1 manifest is upgraded in memory.
Result<Manifest, IoError> load_node_manifest(const std::filesystem::path& path);
// The bytes of a manifest file: a regular file of at most `kManifestReadLimit`
// bytes, opened without blocking (a FIFO at the path is refused, not waited on).
Result<std::string, IoError> read_manifest_bytes(const std::filesystem::path& path);
// The same, with the error as "cannot read manifest: {}".
Result<Manifest, std::string> read_node_manifest(const std::filesystem::path& path);

// Held while a writer changes the manifest: the process-wide mutex and the
// exclusive flock on the lock file. Dropping it releases the mutex, then the file.
class ManifestLock {
 public:
  ManifestLock(UniqueFd file, std::unique_lock<std::mutex> guard) : file_(std::move(file)), guard_(std::move(guard)) {}
  ManifestLock(ManifestLock&&) noexcept = default;
  ManifestLock& operator=(ManifestLock&&) noexcept = default;

 private:
  UniqueFd file_;                       // destroyed last
  std::unique_lock<std::mutex> guard_;  // destroyed first
};

// Blocks until the lock is free: run it on the blocking pool or in a subcommand.
Result<ManifestLock, IoError> lock_node_manifest(const std::filesystem::path& path);

// Merges a patch into the manifest; on any failure the manifest is unchanged.
Result<void, std::string> patch_node_manifest(Manifest& m, const json::Value& patch);

// Writes the manifest atomically with mode 0600 (no validation here).
Result<void, IoError> persist_node_manifest(const Manifest& m, const std::filesystem::path& path);

}  // namespace gpuz
