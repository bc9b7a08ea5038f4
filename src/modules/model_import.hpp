// The `model_import` command module: lets the controller probe a folder on the
// host for models it could import into the node's primary cache (a hub cache, one
// hub repository, or a folder of raw weights), import the units it selected,
// delete imported units from the folder and cancel a running import. One import runs per node; a command naming the running
// import with the same plan joins it, and every import command answers once the
// import has ended. A folder is never imported and deleted at once: a deletion is
// refused while an import of the folder (or of a folder in it or around it) is
// registered, and such an import while the deletion runs. Each controller session gets a new
// module with an empty import registry and a free deletion lock; the session's end
// cancels every import the module registered and waits for it.
#pragma once

#include "cache/locks/target_lock.hpp"
#include "module.hpp"
#include "import/cleanup/cleanup.hpp"
#include "import/engine/engine.hpp"
#include "import/engine/operation.hpp"

#include <array>
#include <memory>

namespace gpuz::modules {

inline constexpr std::string_view kProbeModelFolderCommand = "cmd:probe_model_folder";
inline constexpr std::string_view kImportModelFolderCommand = "cmd:import_model_folder";
inline constexpr std::string_view kDeleteModelFolderUnitsCommand = "cmd:delete_model_folder_units";
inline constexpr std::string_view kCancelModelImportCommand = "cmd:cancel_model_import";

class ModelImportModule final : public Module {
 public:
  // `engine` runs every import this module starts (tests hand in a double).
  // `before_removal` runs in each deletion between its checks of the folder and its
  // first removal (tests hold a deletion there).
  explicit ModelImportModule(import::ImportEngine engine = import::default_import_engine(),
                             import::BeforeRemoval before_removal = {});

  std::string_view name() const override { return "model_import"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  // Unavailable on a node whose engines run as host processes.
  ModuleStatus status(const ModuleContext& ctx) const override;
  // Cancels every registered import, then waits for each to end.
  awaitable<void> shutdown() const override;

  const std::shared_ptr<import::ModelImportRegistry>& operations() const { return operations_; }

 private:
  awaitable<ModuleResult> import_folder(Json payload, const ModuleContext& ctx) const;
  awaitable<ModuleResult> cancel_import(Json payload) const;
  awaitable<ModuleResult> delete_units(Json payload, const ModuleContext& ctx) const;

  static constexpr std::array<std::string_view, 4> kCommands = {kProbeModelFolderCommand, kImportModelFolderCommand,
                                                                kDeleteModelFolderUnitsCommand,
                                                                kCancelModelImportCommand};

  import::ImportEngine engine_;
  std::shared_ptr<import::ModelImportRegistry> operations_;
  // Held for the whole of a deletion of units from a source folder, until its
  // answer is built: one deletion at a time, the others in arrival order.
  gpuz::cache::ModelTargetLock cleanup_lock_;
  import::BeforeRemoval before_removal_;
};

}  // namespace gpuz::modules
