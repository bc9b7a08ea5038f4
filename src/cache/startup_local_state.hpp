// The start-up step that settles the node's local models folder: the cache layout
// resolved from the manifest and the remembered folder, the primary root saved as
// the local models folder of the worker local state, and the GPU inventory taken
// for the replay of saved LED effects.
#pragma once

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "gpu/gpu_backend.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gpuz {

struct StartupLocalState {
  std::optional<IoError> save_error;
  // The inventory, or the text of its failure.
  std::variant<std::vector<gpu::GpuInventoryEntry>, std::string> inventory;
};

// Trims the folder ("local models path is empty" when nothing is left) and stores
// it as the local models folder of the state beside the manifest path. Nothing is
// written when it is already there and the file is owner-only.
Result<void, IoError> save_local_models_path(const std::filesystem::path& manifest_path, std::string_view folder);

// Blocking: run it on the blocking pool.
StartupLocalState resolve_local_state_at_startup(const std::filesystem::path& manifest_path,
                                                 const gpu::GpuBackend& gpu);

// Runs the step on the blocking pool and logs what went wrong ("worker local-state
// startup task failed; continuing without LED replay", "could not save local models
// folder; continuing with resolved configuration", "could not inventory GPUs for
// durable LED replay"). Gives the inventory, empty when it could not be taken. An
// inventory that failed with `named_gpu_error`, the failure the start-up has already
// named (a node without the GPU library), is not named a second time.
awaitable<std::vector<gpu::GpuInventoryEntry>> settle_local_state_at_startup(
    std::filesystem::path manifest_path, std::shared_ptr<gpu::GpuBackend> gpu,
    std::optional<std::string> named_gpu_error = std::nullopt);

}  // namespace gpuz
