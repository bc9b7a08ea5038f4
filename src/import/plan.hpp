// The import plan of one hub repository found in a probed folder: the files of its
// listed revision, the units a controller may select (the whole repository, or one
// unit per GGUF quantisation with the files they share), each unit's size and
// stable id, and which modes each may use. The plan also says whether the
// repository directory holds anything beyond the listed revision, since moving such
// a directory would carry unlisted content into the managed cache. Planning only
// reads; the import and the deletion plan again and compare before they act.
#pragma once

#include "base/result.hpp"
#include "import/held_files.hpp"
#include "import/records.hpp"
#include "import/tree.hpp"
#include "module.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::import {

inline constexpr std::uint64_t kMaxRepositoryUnits = 2048;

struct SnapshotFile {
  std::string relative_path;  // '/'-separated, below the snapshot directory
  std::string source_path;    // the file itself, or a link's canonical target
  std::uint64_t size = 0;
  bool on_primary_filesystem = false;
  // The inode the walk saw at `source_path`: an import reads or links that one only.
  FileIdentity identity;
};

struct PlannedImportUnit {
  std::string id;
  std::vector<std::size_t> files;        // indices into the snapshot files, ascending
  std::vector<std::size_t> group_files;  // the group's own files (all files for a repository unit)
};

struct RepositoryImportPlan {
  std::string repository_dir;
  ProbeRepository repository;
  std::vector<SnapshotFile> files;  // by relative path
  std::vector<PlannedImportUnit> planned;
  std::vector<ProbeImportUnit> units;  // same order and ids as `planned`
};

struct RepositoryPlanInput {
  std::string repo_id;
  std::string revision;
  std::string repository_dir;
  std::string listing_base;   // the probed folder `sourceRelativePath` is relative to
  std::string link_boundary;  // every snapshot link must stay inside it
  std::uint64_t primary_device = 0;
  SourceOwnership ownership = SourceOwnership::External;
  std::uint64_t repository_size = 0;  // the probe's walk of the repository directory
  bool walk_found_absolute_link = false;
};

Result<RepositoryImportPlan, ModuleError> plan_repository_import(const RepositoryPlanInput& in,
                                                                 const CancelCheck& cancel);

// Whether a snapshot file holds weights: a GGUF file other than a projector
// ("mmproj..."), or a ".safetensors", ".bin", ".pt" or ".pth" file.
bool is_weight_file(std::string_view relative_path);

// SHA-256 over "gpu-zorvane-model-import-unit-v1", a NUL byte, and each text as its
// u64 big-endian byte length and bytes; 64 lower-case hexadecimal digits.
std::string import_unit_id(std::string_view kind, std::string_view a, std::string_view b, std::string_view c);

// The display label of a GGUF file: the right-most quantisation name in its file
// name (Q4_K_M, IQ2_XXS, f16, bf16, mxfp4, ...) that stands between separators, or
// the whole name without ".gguf" when there is none.
std::string quant_label(std::string_view relative_path);

}  // namespace gpuz::import
