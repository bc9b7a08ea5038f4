/*
 * Turns the JSON of benchmark requests into typed payloads: the run request with its nested runs,
 * engine and model, and the two cancel requests. Most readers hand json::read_record a list of
 * keys and a callback that stores each value by the position of its key in that list. The model
 * reader walks its object by hand, because it keeps the keys it does not know. Each reader fills a
 * local value and returns it only when every step succeeded, so the first error discards the
 * partial result and passes up through the enclosing reader.
 */
#include "benchmark/payloads.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace gpuz::benchmark {

namespace {

using json::Need;
using json::Node;
using json::RecordSpec;
using json::UnknownKeys;
using PayloadStatus = Result<void, json::ReadError>;

json::ReadResult<std::optional<std::string>> optional_text(const Node& n) {
  return json::read_optional(n, json::read_string);
}

// Keeps the value as raw JSON without checking its shape, so whoever uses such a field must
// interpret it.
json::ReadResult<std::optional<json::Value>> optional_any(const Node& n) {
  return json::read_optional(n, json::read_raw);
}

// The engine's keys in the order of the launch engine; the reader below looks each
// one up through the launch's own key positions, so the two records cannot drift.
const RecordSpec kEngineSpec{"struct EnginePayload",
                             {{"name", Need::Optional},
                              {"dockerImage", Need::Required},
                              {"argsMap", Need::Optional},
                              {"processCommand", Need::Optional},
                              {"healthCheck", Need::Optional},
                              {"failurePatterns", Need::Default},
                              {"source", Need::Optional}},
                             UnknownKeys::Skip};

}  // namespace

json::ReadResult<CorpusSpec> read_corpus_spec(const Node& n) {
  // The callback receives a key's position in this list, here 0 for `sha256` and 1 for `size`. The
  // order of the list and the branches below must therefore change together. The list is static,
  // so it is built once, on the first call.
  static const RecordSpec spec{"struct CorpusSpec", {{"sha256", Need::Required}, {"size", Need::Optional}},
                               UnknownKeys::Skip};
  CorpusSpec c;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> PayloadStatus {
    if (field == 0) return json::into(c.sha256, json::read_string(v));
    return json::into(c.size, json::read_optional(v, json::read_u64));
  });
  if (!r) return Err{std::move(r).error()};
  return c;
}

json::ReadResult<BenchRun> read_bench_run(const Node& n) {
  static const RecordSpec spec{"struct BenchRun",
                               {{"benchmarkId", Need::Required},
                                {"resultId", Need::Required},
                                {"loadProfile", Need::Required},
                                {"pruning", Need::Optional},
                                {"corpus", Need::Optional}},
                               UnknownKeys::Skip};
  BenchRun run;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> PayloadStatus {
    switch (field) {
      case 0: return json::into(run.benchmark_id, json::read_i64(v));
      case 1: return json::into(run.result_id, json::read_i64(v));
      case 2: return json::into(run.load_profile, json::read_string(v));
      case 3: return json::into(run.pruning, optional_any(v));
      // Stands for position 4, `corpus`. A key added to the end of the list needs its own case, or
      // its value would be read as a corpus too.
      default: return json::into(run.corpus, json::read_optional(v, read_corpus_spec));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return run;
}

json::ReadResult<EnginePayload> read_engine_payload(const Node& n) {
  EnginePayload e;
  auto r = json::read_record(n, kEngineSpec, [&](std::size_t field, const Node& v) -> PayloadStatus {
    // The case numbers are the positions that visit_engine_field gives for the key's name, not
    // positions in kEngineSpec. Reordering kEngineSpec leaves this switch correct, while a
    // renumbering on the launch side must be followed here.
    switch (launch::visit_engine_field(kEngineSpec.fields[field].key)) {
      case 0: return json::into(e.name, optional_text(v));
      case 1: return json::into(e.docker_image, json::read_string(v));
      case 2: return json::into(e.args_map, optional_text(v));
      case 3: return json::into(e.process_command, optional_text(v));
      case 4: return json::into(e.health_check, optional_text(v));
      case 5: return json::into(e.failure_patterns, json::read_list(v, launch::read_failure_pattern));
      case 6: return json::into(e.source, optional_any(v));
      // A position without a case stores nothing and still counts as success, so the member keeps
      // its initial value.
      default: return {};
    }
  });
  if (!r) return Err{std::move(r).error()};
  return e;
}

// Splits the object in two: `hfRepo` goes to its own member and every other key is copied
// unchanged into `extra`. For example, {"hfRepo": "a/b", "x": 1} gives hf_repo "a/b" and an extra
// holding only x = 1.
json::ReadResult<ModelPayload> read_model_payload(const Node& n) {
  // Must come first, since the get_ref below needs the value to be an object.
  if (!n->is_object()) return Err{n.invalid_type("struct ModelPayload")};
  ModelPayload m;
  bool have_repo = false;
  // Holds views of the keys, not copies; the object that owns them stays alive and unchanged
  // throughout the loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, value] : n->get_ref<const json::Value::object_t&>()) {
    Node v = n.child(value);
    // Two values under one key would leave the launch to pick one of them.
    if (!seen.insert(key).second) return Err{v.error_at_key(fmt::format("duplicate field `{}`", key))};
    // The comparison is exact, so a key spelled `hfrepo` ends up in `extra` and does not satisfy
    // the check for the required field.
    if (key == "hfRepo") {
      auto repo = json::read_string(v);
      if (!repo) return Err{std::move(repo).error()};
      m.hf_repo = std::move(repo).value();
      have_repo = true;
    } else {
      m.extra[key] = value;
    }
  }
  // Can be decided only after the loop, as the key may stand anywhere in the object. The flag
  // records that the key was read, so the test does not depend on what its text holds.
  if (!have_repo) return Err{n.error_at_end("missing field `hfRepo`")};
  return m;
}

json::ReadResult<RunBenchmarkPayload> read_run_benchmark_payload(const Node& n) {
  static const RecordSpec spec{"struct RunBenchmarkPayload",
                               {{"runs", Need::Required},
                                {"recipeId", Need::Required},
                                {"engine", Need::Required},
                                {"model", Need::Required},
                                {"recipeParams", Need::Default},
                                {"fixedArgs", Need::Optional},
                                {"maxParallelRequests", Need::Default},
                                {"gpuIds", Need::Optional},
                                {"engineActions", Need::Default},
                                {"objective", Need::Optional},
                                {"vram", Need::Optional},
                                {"hfToken", Need::Optional}},
                               UnknownKeys::Skip};
  RunBenchmarkPayload p;
  // Positions again follow the list above. The nested readers are passed on as they are, so one
  // bad run, engine or model refuses the whole request.
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> PayloadStatus {
    switch (field) {
      case 0: return json::into(p.runs, json::read_list(v, read_bench_run));
      case 1: return json::into(p.recipe_id, json::read_i64(v));
      case 2: return json::into(p.engine, read_engine_payload(v));
      case 3: return json::into(p.model, read_model_payload(v));
      case 4: return json::into(p.recipe_params, json::read_object(v));
      case 5: return json::into(p.fixed_args, optional_text(v));
      case 6: return json::into(p.max_parallel_requests, json::read_u32(v));
      // The optional wraps the list as a whole, not its items: each id inside still has to pass
      // read_i64.
      case 7: return json::into(p.gpu_ids, json::read_optional(v, [](const Node& list) {
                                  return json::read_list(list, json::read_i64);
                                }));
      case 8: return json::into(p.engine_actions, json::read_list(v, launch::read_engine_policy_action));
      case 9: return json::into(p.objective, optional_text(v));
      case 10: return json::into(p.vram, optional_any(v));
      // Position 11, `hfToken`, the last key of the list.
      default: return json::into(p.hf_token, optional_text(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

json::ReadResult<CancelBenchmarkPayload> read_cancel_benchmark_payload(const Node& n) {
  static const RecordSpec spec{"struct CancelBenchmarkPayload",
                               {{"benchmarkId", Need::Required}, {"resultId", Need::Required}},
                               UnknownKeys::Skip};
  CancelBenchmarkPayload c;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> PayloadStatus {
    // Both members have the same type, so only the position tells them apart: 0 is `benchmarkId`,
    // 1 is `resultId`. Swapping the keys in the list would still compile, but would exchange the
    // two ids.
    return json::into(field == 0 ? c.benchmark_id : c.result_id, json::read_i64(v));
  });
  if (!r) return Err{std::move(r).error()};
  return c;
}

json::ReadResult<CancelBenchmarkSessionPayload> read_cancel_benchmark_session_payload(const Node& n) {
  static const RecordSpec spec{"struct CancelBenchmarkSessionPayload", {{"benchmarkId", Need::Required}},
                               UnknownKeys::Skip};
  CancelBenchmarkSessionPayload c;
  // The list has a single key, so the position is not looked at; a second key would need a branch
  // here, or it would overwrite the same member.
  auto r = json::read_record(n, spec,
                             [&](std::size_t, const Node& v) -> PayloadStatus { return json::into(c.benchmark_id, json::read_i64(v)); });
  if (!r) return Err{std::move(r).error()};
  return c;
}

}  // namespace gpuz::benchmark
