// Reading a "cmd:stage_resources" payload whose source plan lists 10 000 files:
//   BM_ReadStageResourcesPayload  the text parsed as a command payload is, then read
//                                 into the typed record (model, plan with each file's
//                                 digest and three sources, engine, limits);
//   BM_NlohmannParse              the same text parsed by nlohmann's parser into its
//                                 ordered document (the yardstick: the parse alone,
//                                 without the read into a record);
//   BM_MemoryRead                 every byte of the text read once (the physical limit).
// The ratios are printed at the end.
#include "fetch/payloads.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

using namespace gpuz;

namespace {

constexpr int kFiles = 10'000;

const std::string& payload_text() {
  static const std::string text = [] {
    json::Value files = json::Value::array();
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "model-" + std::to_string(i / 100) + "/shard-" + std::to_string(i) + ".safetensors";
      json::Value sources = json::Value::array();
      sources.push_back({{"kind", "origin"}});
      sources.push_back({{"kind", "peer"}, {"baseUrl", "http://10.0.0." + std::to_string(i % 250) + ":8700"},
                         {"grant", std::string(48, 'g')}, {"source", "node-" + std::to_string(i % 7)}});
      sources.push_back({{"kind", "upstream"}, {"url", "https://hub.example/org/model/resolve/main/" + path}});
      files.push_back({{"relPath", path},
                       {"sizeBytes", 4'294'967'296ull + static_cast<std::uint64_t>(i)},
                       {"integrity", {{"algorithm", "sha256"}, {"digest", std::string(64, 'a' + i % 6)}}},
                       {"sources", std::move(sources)}});
    }
    json::Value p = {{"model",
                      {{"hfRepo", "org/model"}, {"source", "hub"}, {"downloadable", true},
                       {"revision", std::string(40, 'c')}}},
                     {"engine", {{"dockerImage", "engine:1.0"},
                                 {"source", {{"host", "10.0.0.9"}, {"port", 5000}, {"grant", "g"}, {"servingNodeId", "n9"}}}}},
                     {"hfToken", "token"},
                     {"sourcePlan", {{"files", std::move(files)}}},
                     {"directDownload", false},
                     {"targetStorage", "primary"},
                     {"operationId", "op-1"},
                     {"maxBytesPerSecond", 104857600},
                     {"maxConnections", 8}};
    return p.dump();
  }();
  return text;
}

json::ReadResult<fetch::StageResourcesPayload> read_once(const std::string& text) {
  auto value = json::parse_keeping_repeats(text);
  if (!value) return Err{std::move(value).error()};
  return fetch::read_stage_resources_payload(json::Node(*value));
}

void BM_ReadStageResourcesPayload(benchmark::State& state) {
  const std::string& text = payload_text();
  for (auto _ : state) {
    auto r = read_once(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = payload_text();
  for (auto _ : state) {
    auto doc = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_MemoryRead(benchmark::State& state) {
  const std::string& text = payload_text();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (unsigned char c : text) sum += c;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReadStageResourcesPayload)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The record must hold every planned file, or the comparison means nothing.
  auto r = read_once(payload_text());
  if (!r || !r->source_plan || r->source_plan->files.size() != kFiles || r->source_plan->files.back().sources.size() != 3) {
    std::fprintf(stderr, "the payload was not read whole: %s\n", r ? "files missing" : r.error().message.c_str());
    return 1;
  }
  gpuz::bench::RatioReporter reporter(
      {{"BM_ReadStageResourcesPayload", "BM_NlohmannParse"}, {"BM_ReadStageResourcesPayload", "BM_MemoryRead"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
