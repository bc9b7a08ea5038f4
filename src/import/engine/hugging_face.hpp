// Bringing one hub repository of a probed folder into the primary hub: the files
// of the selected units linked or copied into a staging directory and published
// into the repository's snapshot beside what it already holds, or the whole
// repository directory moved in by renames. The repository's target lock and its
// watch suppression are held for the whole import.
#pragma once

#include "import/plan.hpp"
#include "import/records.hpp"
#include "module.hpp"
#include "module/activity.hpp"
#include "import/engine/copy.hpp"
#include "import/engine/operation.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace gpuz::import {

inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";
inline constexpr std::string_view kSelectedImportSource = "selected-folder-import";

// One file of the selected units, once, in relative-path order.
struct SelectedImportFile {
  std::string relative_path;
  std::filesystem::path source;
  std::uint64_t size = 0;
  gpuz::import::FileIdentity identity;  // as the probe saw it
};

// The files of the selected units of a plan (each once, by relative path) and
// their byte sum.
ImportStep<std::vector<SelectedImportFile>> selected_import_files(const gpuz::import::RepositoryImportPlan& plan,
                                                                  const std::set<std::string>& selected,
                                                                  std::uint64_t* total);

awaitable<ImportStep<gpuz::import::PublishedModel>> import_hub_repository(
    std::shared_ptr<const ModuleContext> ctx, std::shared_ptr<ModelImportOperation> op, std::filesystem::path primary,
    gpuz::import::RepositoryImportPlan plan, std::set<std::string> selected, gpuz::import::ImportMode mode);

// Blocking: links (never copies) or resumably copies the files into the staging directory.
ImportStep<void> stage_selected_files(const std::vector<SelectedImportFile>& files, const std::filesystem::path& staging,
                                      gpuz::import::ImportMode mode, const ModelImportOperation& op,
                                      const gpuz::ActivityReporter& reporter,
                                      const BeforeSourceOpen& before_open = {});

// Blocking: renames the repository directory into the staging directory and
// publishes it; a failed publication puts the directory back.
ImportStep<void> move_hub_repository(const std::filesystem::path& source, const std::filesystem::path& staging,
                                     const std::filesystem::path& destination, const std::string& repo_id,
                                     const std::string& revision, const std::string& node_id, std::uint64_t size,
                                     const ModelImportOperation& op, const gpuz::ActivityReporter& reporter);

// The ownership record with the source "selected-folder-import", written through
// a synced temporary.
ImportStep<void> write_selected_import_marker(const std::filesystem::path& destination, const std::string& repo_id,
                                              const std::string& revision, const std::string& node_id);

}  // namespace gpuz::import
