// What the import benchmarks share: a node manifest whose primary cache lies under
// the bench's folder, a module context as a controller session gives it, and the
// probe whose unit ids the import then selects.
#pragma once

#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "modules/model_import.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace gpuz::bench {

// Writes `base`/manifest.json naming `base`/cache as the only cache disk.
inline std::filesystem::path write_cache_manifest(const std::filesystem::path& base) {
  auto manifest = base / "manifest.json";
  std::ofstream(manifest) << R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")"
                          << (base / "cache").string() << R"("}]})";
  return manifest;
}

// A session's module context for `manifest`; its outbound queue's receiving end is
// kept in `inbox` so that events never block.
inline std::shared_ptr<const ModuleContext> import_session_context(const std::filesystem::path& manifest,
                                                                   std::optional<OutboundReceiver>& inbox) {
  auto queue = OutboundQueue::make(1 << 16);
  ModuleContext c;
  c.worker_id = "bench-node";
  c.config.paths.manifest_path = manifest;
  c.session_started = Clock::now();
  c.outbound = queue.first;
  c.reconnect = std::make_shared<Signal>();
  c.tasks = std::make_shared<TaskGroup>();
  inbox.emplace(std::move(queue.second));
  return std::make_shared<const ModuleContext>(std::move(c));
}

// The probe's reply for `folder` with the unit ids it offers, or nullopt (said on
// stderr) when it fails.
struct ProbedFolder {
  Json reply;
  Json unit_ids = Json::array();
};

inline std::optional<ProbedFolder> probe_folder(modules::ModelImportModule& module,
                                                const std::filesystem::path& folder, const ModuleContext& ctx) {
  auto probe = block_on(module.handle("cmd:probe_model_folder", Json{{"path", folder.string()}}, ctx));
  if (!probe.ok()) {
    std::fprintf(stderr, "probe failed: %s\n", probe.error().display().c_str());
    return std::nullopt;
  }
  ProbedFolder out{*probe};
  for (const auto& u : out.reply["units"]) out.unit_ids.push_back(u["id"]);
  return out;
}

}  // namespace gpuz::bench
