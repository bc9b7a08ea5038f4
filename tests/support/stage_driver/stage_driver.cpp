// One model staging (`stage_model`) as a program of its own, so that a test can
// kill it mid-transfer and run it again:
//   stage_driver DESCRIPTION.json
// The description names the node manifest (cache disks, shared origin), the model
// record and optionally a per-file source plan, as the stage payload carries them:
//   {"manifest": PATH, "nodeId": TEXT, "operationId": TEXT,
//    "model": {"hfRepo", "source", "downloadable", "revision", ...},
//    "sourcePlan": {"files": [{"relPath", "sizeBytes", "integrity", "sources"}]},
//    "hfToken": TEXT, "directDownload": BOOL, "sharedTarget": BOOL,
//    "rateBytesPerSec": N, "maxConnections": N}
// Every "worker:activity" record the staging sends is printed as it is sent, one
// line each: "activity {json}". The last line is "staged {target dir}" (exit 0) or
// "failed: {message}" (exit 1).
#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "fetch/model.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace gpuz;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Description {
  fetch::StageModelRequest request;
  std::optional<std::uint64_t> rate;
  std::uint64_t max_connections = 8;
};

// One record of the description through the payload's own reader.
template <class T, class F>
Result<T, std::string> read_record(const Json& j, const char* key, F read) {
  auto v = json::parse(j.dump());
  if (!v) return Err{fmt::format("{}: {}", key, v.error().message)};
  auto r = read(json::Node(*v));
  if (!r) return Err{fmt::format("{}: {}", key, r.error().message)};
  return std::move(r).value();
}

Result<Description, std::string> read_description(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return Err{fmt::format("{} holds no JSON object", path.string())};
  try {
    Description d;
    auto& r = d.request;
    r.manifest_path = j.at("manifest").get<std::string>();
    r.node_id = j.value("nodeId", std::string("node-1"));
    if (j.contains("operationId")) r.operation_id = j["operationId"].get<std::string>();
    auto model = read_record<fetch::ModelRef>(j.at("model"), "model", fetch::read_model_ref);
    if (!model) return Err{model.error()};
    r.model = std::move(model).value();
    if (j.contains("sourcePlan")) {
      auto plan = read_record<fetch::ModelSourcePlan>(j["sourcePlan"], "sourcePlan", fetch::read_model_source_plan);
      if (!plan) return Err{plan.error()};
      r.plan = std::move(plan).value();
    }
    if (j.contains("hfToken")) r.hf_token = j["hfToken"].get<std::string>();
    r.direct_download = j.value("directDownload", false);
    r.shared_target = j.value("sharedTarget", false);
    if (j.contains("rateBytesPerSec")) d.rate = j["rateBytesPerSec"].get<std::uint64_t>();
    d.max_connections = j.value("maxConnections", d.max_connections);
    return d;
  } catch (const std::exception& e) {
    return Err{fmt::format("description: {}", e.what())};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stage_driver DESCRIPTION.json\n");
    return 2;
  }
  auto desc = read_description(argv[1]);
  if (!desc) {
    std::printf("failed: %s\n", desc.error().c_str());
    return 1;
  }
  auto [out, in] = OutboundQueue::make(kOutboundQueueCapacity);
  // Prints every activity record as it is sent, until the staging ended and the
  // queue is empty.
  std::atomic<bool> finished{false};
  std::thread printer([&finished, &in] {
    for (;;) {
      const bool last = finished.load();
      while (auto m = in.try_receive()) {
        if (m->type != gpuz::kActivityEvent) continue;
        std::printf("activity %s\n", m->payload.dump().c_str());
        std::fflush(stdout);
      }
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  fetch::StageModelRequest req = std::move(desc->request);
  req.outbound = out;
  req.operation = std::make_shared<fetch::StageOperation>(traffic::new_transfer_pacer(desc->rate),
                                                            desc->max_connections);
  auto result = block_on(fetch::stage_model(std::move(req)));
  finished = true;
  printer.join();
  if (!result) {
    std::printf("failed: %s\n", result.error().message.c_str());
    return 1;
  }
  std::printf("staged %s\n", result->target_dir.c_str());
  return 0;
}
