// A probed folder of raw weights imported as a private model: a repository
// "gpuz/{slug}" in the primary hub whose only snapshot holds the folder's files,
// whose revision is the root hash of their weights manifest, and whose
// ".gpuz-private.json" binds the handle, that manifest and a few architecture
// numbers read from the folder's "config.json". The folder is linked, copied
// (resumably) or moved in by one rename.
//
// Hashing changes nothing on disk. Materialising builds the repository in a
// staging directory beside the destination and publishes it by one rename; a
// failed move puts the operator's folder back, and a staging directory that still
// holds the moved folder is never deleted.
#pragma once

#include "cache/locks/disk_reservation.hpp"
#include "cache/private_metadata.hpp"
#include "cache/weights/manifest.hpp"
#include "import/record_limits.hpp"
#include "import/records.hpp"
#include "module.hpp"
#include "module/activity.hpp"
#include "import/engine/copy.hpp"
#include "import/engine/operation.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gpuz::import {

// Directories this many levels below the folder are still walked (the folder is 0).
inline constexpr unsigned kPrivateWalkMaxDepth = 16;
// A "config.json" up to this size is read for the architecture numbers.
inline constexpr std::uint64_t kPrivateConfigMaxBytes = 4194304;
// Sizes at or above this cannot travel in the protocol's JSON numbers.
inline constexpr std::uint64_t kPrivateSizeLimit = std::uint64_t{1} << 53;

inline constexpr std::string_view kPrivateProofReady = "private model content proof ready";

// One file of the folder.
struct PrivateSourceFile {
  std::string relative_path;         // components joined with "/"
  std::filesystem::path source_path;  // for a link, its canonical target
  std::string sha256;                 // set by the hashing
  std::uint64_t size = 0;
  // The inode the walk saw at `source_path`: only that one is hashed, copied or linked.
  gpuz::import::FileIdentity identity;
};

// What the hashing found: everything the private repository is built from.
struct PrivateModelContent {
  gpuz::cache::PrivateModelArchitecture architecture;
  std::string handle;
  cache::weights::WeightsManifest manifest;
  std::filesystem::path source_root;
  std::vector<PrivateSourceFile> files;  // by relative path, byte order
  // Some link of the folder has an absolute target or cannot be read: the folder
  // cannot be moved without that link pointing elsewhere afterwards.
  bool holds_absolute_symlink = false;
};

// Called with each file's source path between its first look and its reading
// (tests rewrite a file there).
using BeforePrivateHash = std::function<void(const std::filesystem::path&)>;

// Walks the folder, hashes every file (the same file seen unchanged before and
// after its reading) and builds the manifest, the architecture and the handle.
ImportStep<PrivateModelContent> hash_private_model_files(const std::filesystem::path& source_root,
                                                         const ModelImportOperation& op,
                                                         const gpuz::ActivityReporter& reporter,
                                                         const BeforePrivateHash& before_hash = {});

// One directory level of the walk, entries in byte order: regular files, and links
// resolving inside the root to regular files; anything else is refused. With
// `limits`, each file found is counted against the limits of the model's records,
// and the walk stops at the file that passes one.
ImportStep<void> walk_private_source(const std::filesystem::path& root, const std::filesystem::path& dir,
                                     unsigned depth, const ModelImportOperation& op,
                                     std::vector<PrivateSourceFile>& files, bool& holds_absolute_symlink,
                                     PrivateRecordLimits* limits = nullptr);

// The five numbers found in "config.json" (a nested text, LLM or language config
// first); whatever cannot be read stays unknown. Never fails.
gpuz::cache::PrivateModelArchitecture read_private_architecture(const std::filesystem::path& source_root);

// The staging repository's skeleton: "refs", "snapshots", ".gpuz-private.json"
// (through its temporary) and "refs/main" holding the revision without a line end.
ImportStep<void> create_private_repository(const std::filesystem::path& staging,
                                           const gpuz::cache::PrivateModelMetadata& metadata);

// Puts the files below the staging snapshot by hard link (never copying instead)
// or by a resumable copy verified against each file's hash.
ImportStep<void> materialise_private_files(const std::vector<PrivateSourceFile>& files,
                                           const std::filesystem::path& snapshot, gpuz::import::ImportMode mode,
                                           const ModelImportOperation& op, const gpuz::ActivityReporter& reporter,
                                           std::uint64_t progress_total,
                                           gpuz::cache::DiskReservation* reservation,
                                           const BeforeSourceOpen& before_open = {});

struct PrivateMaterialisation {
  std::filesystem::path staging;      // beside the destination in the primary hub
  std::filesystem::path destination;  // the hub directory of the handle
  std::string repo_id;                // the handle
  std::string revision;               // the manifest's root hash
  std::string node_id;
  gpuz::import::ImportMode mode = gpuz::import::ImportMode::Copy;
  gpuz::cache::PrivateModelMetadata metadata;
  std::filesystem::path source_root;
  std::vector<PrivateSourceFile> files;
  std::uint64_t total_size = 0;
  bool holds_absolute_symlink = false;
  gpuz::ActivityReporter reporter;
  std::shared_ptr<const ModelImportOperation> op;
  // Runs between the files' arrival in the staging snapshot and the publication
  // (tests make the publication fail or put something at the source path there).
  std::function<void()> before_publication;
  // Runs just before each source file is opened to be copied or linked.
  BeforeSourceOpen before_source_open;
};

// Builds the private repository in the staging directory by the mode, writes the
// destination's verification marker and publishes it. On failure the marker goes;
// a move puts the folder back where it was, or, when its former path is taken
// meanwhile, keeps the staging directory that holds it and says where.
ImportStep<void> materialise_private_model(const PrivateMaterialisation& m);

// The private road of the import engine for a folder of raw weights that passed
// the preflight: hashing, the content proof sent to the controller, the
// destination check and the materialisation, under the handle's target lock.
awaitable<ImportStep<gpuz::import::ModelImportResult>> import_private_model(
    std::shared_ptr<const ModuleContext> ctx, std::shared_ptr<ModelImportOperation> op,
    std::filesystem::path primary);

}  // namespace gpuz::import
