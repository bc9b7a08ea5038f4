// One model-folder import as a program of its own, so that a test can kill it in
// the middle of a copy and run it again:
//   import_driver MANIFEST FOLDER OPERATION_ID MODE PROBE_FILE
// It probes FOLDER through the model_import module (or, when PROBE_FILE exists,
// takes the reply an earlier run saved there, as a controller retrying an import
// echoes its first probe), then imports every unit of the reply with MODE ("link",
// "copy" or "move"). Every "worker:activity" it sends is
// printed as it goes, one line each: "activity {json}". While the import runs,
// the largest disk reservation held on the primary cache's filesystem is tracked;
// the last lines are "reserved-max {bytes}" and "result {json}" (exit 0) or
// "failed: {message}" (exit 1).
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/task_group.hpp"
#include "cache/locks/disk_reservation.hpp"
#include "modules/model_import.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace gpuz;

namespace {

awaitable<void> print_events(OutboundReceiver rx) {
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) co_return;
    if (m->type == "worker:activity") {
      std::printf("activity %s\n", m->payload.dump().c_str());
      std::fflush(stdout);
    }
  }
}

awaitable<void> watch_reservations(std::uint64_t device, std::shared_ptr<std::atomic<std::uint64_t>> max_seen) {
  for (;;) {
    std::uint64_t now = cache::reserved_disk_bytes(device);
    if (now > max_seen->load()) max_seen->store(now);
    co_await sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: import_driver MANIFEST FOLDER OPERATION_ID MODE PROBE_FILE\n");
    return 2;
  }
  const std::string manifest = argv[1], folder = argv[2], id = argv[3], mode = argv[4], probe_file = argv[5];
  auto queue = OutboundQueue::make(1 << 16);
  ModuleContext c;
  c.worker_id = "import-driver";
  c.config.paths.manifest_path = manifest;
  c.session_started = Clock::now();
  c.outbound = queue.first;
  c.reconnect = std::make_shared<Signal>();
  c.tasks = std::make_shared<TaskGroup>();
  auto ctx = std::make_shared<const ModuleContext>(std::move(c));
  modules::ModelImportModule module;

  TaskGroup helpers;
  helpers.spawn("events", print_events(std::move(queue.second)));
  auto max_seen = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string cache_dir = std::filesystem::path(manifest).parent_path() / "cache";
  if (auto key = cache::disk_reservation_key(cache_dir)) helpers.spawn("reservations", watch_reservations(key->device, max_seen));

  ModuleResult probe = Err{ModuleError::failed("no probe")};
  if (std::ifstream saved(probe_file); saved) {
    std::stringstream text;
    text << saved.rdbuf();
    probe = Json::parse(text.str());
  } else {
    probe = block_on(module.handle("cmd:probe_model_folder", Json{{"path", folder}}, *ctx));
    if (probe) std::ofstream(probe_file) << probe->dump();
  }
  int status = 0;
  if (!probe) {
    std::printf("failed: %s\n", probe.error().display().c_str());
    status = 1;
  } else {
    Json ids = Json::array();
    for (const auto& u : (*probe)["units"]) ids.push_back(u["id"]);
    Json req{{"operationId", id}, {"path", (*probe)["canonicalPath"]}, {"mode", mode},
             {"expected", *probe}, {"selectedUnitIds", ids}};
    auto r = block_on(module.handle("cmd:import_model_folder", req, *ctx));
    std::printf("reserved-max %llu\n", static_cast<unsigned long long>(max_seen->load()));
    if (r) {
      std::printf("result %s\n", r->dump().c_str());
    } else {
      std::printf("failed: %s\n", r.error().display().c_str());
      status = 1;
    }
  }
  std::fflush(stdout);
  block_on(ctx->tasks->close());
  block_on(helpers.close());
  return status;
}
