/*
 * Runs one coroutine loop that compares each reading of the handover record with the last count it
 * reported, and only then asks whether the handover is over.
 */
#include "modules/selfupdate/progress.hpp"

#include "handover/env.hpp"
#include "handover/record.hpp"
#include "module/outbound.hpp"

namespace gpuz::modules::selfupdate {

namespace {

awaitable<std::optional<handover::HandoverRecord>> load_record(const std::filesystem::path& dir) {
  // The job owns a copy of the path, so it refers to nothing in this coroutine while it runs on
  // the blocking pool.
  auto job = [dir] { return handover::load_handover_record(dir); };
  co_return co_await blocking(std::move(job));
}

}  // namespace

awaitable<void> report_handover_metrics(std::string generation, std::shared_ptr<const ModuleContext> ctx,
                                        std::filesystem::path runtime_dir, Clock::duration poll,
                                        std::function<bool()> finished) {
  std::uint64_t reported = 0;
  for (;;) {
    // Readings of 0, 2, 2 and 3 give two events, with the totals 2 and 3 rather than the
    // differences.
    if (auto record = co_await load_record(runtime_dir); record && record->systemdBarrierFailures > reported) {
      // Only a growing count is news; the record's generation is not compared, a
      // node runs one handover at a time.
      Json p = Json::object();
      p["nodeId"] = ctx->worker_id;
      p["generation"] = generation;
      p["systemdBarrierFailures"] = record->systemdBarrierFailures;
      ctx->outbound.offer(make_event("worker:handover_metric", std::move(p)));
      reported = record->systemdBarrierFailures;
    }
    if (finished()) {
      // Read again because the count may have grown since the read above; without a record the
      // completion carries 0.
      auto record = co_await load_record(runtime_dir);
      emit_handover_complete_event(ctx->outbound,
                                   HandoverCompletion{ctx->worker_id, generation, std::nullopt,
                                                      record ? record->systemdBarrierFailures : 0});
      co_return;
    }
    co_await sleep_for(poll);
  }
}

}  // namespace gpuz::modules::selfupdate
