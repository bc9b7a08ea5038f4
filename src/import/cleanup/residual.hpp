// The retry of an interrupted move of a hub-layout folder: what remains in the
// source must be a subset of what was probed, each repository still there must
// plan exactly as it did, and every selected repository is either still to be
// moved or already moved and to be verified in the cache. Only reads; blocking.
#pragma once

#include "import/plan.hpp"
#include "import/records.hpp"
#include "import/tree.hpp"
#include "module.hpp"
#include "node/manifest.hpp"

#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

namespace gpuz::import {

// A selected repository still in the source, with its fresh plan.
struct ResidualImport {
  gpuz::import::RepositoryImportPlan plan;
};
// A selected repository no longer in the source.
struct AlreadyMoved {
  gpuz::import::ProbeRepository repository;
};
using ResidualMoveEntry = std::variant<ResidualImport, AlreadyMoved>;

// One entry per selected repository, in the order of the expected repositories.
// `manifest_path` locates the worker local state beside the manifest.
Result<std::vector<ResidualMoveEntry>, ModuleError> reconcile_residual_move_source(
    const gpuz::import::ImportModelFolderPayload& request, const std::optional<Manifest>& manifest,
    const std::filesystem::path& manifest_path, const gpuz::import::CancelCheck& cancel);

}  // namespace gpuz::import
