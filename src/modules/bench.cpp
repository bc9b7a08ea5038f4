/*
 * Routes the three benchmark commands to their handlers and hands each the same registry, through
 * which a cancel or the shutdown finds the sessions that a run command registered. Starting and
 * cancelling one run answer without suspending, while cancelling a session is awaited until its
 * tasks report their end.
 */
#include "modules/bench.hpp"

#include "modules/bench/commands.hpp"

namespace gpuz::modules {

BenchModule::BenchModule(std::optional<std::string> signing_key, BenchModuleOptions options)
    : signing_key_(std::move(signing_key)), options_(std::move(options)) {
  // Filled in once here, so the run handler can pass the pipeline on without looking for a missing
  // one.
  if (!options_.pipeline) {
    options_.pipeline = [](benchmark::BenchSessionInputs in) { return benchmark::run_benchmark_pipeline(std::move(in)); };
  }
}

awaitable<ModuleResult> BenchModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  if (command == kRunBenchmarkCommand)
    co_return bench::run_benchmark(command, std::move(payload), ctx, signing_key_, registry_, options_.pipeline);
  if (command == kCancelBenchmarkCommand) co_return bench::cancel_benchmark(command, payload, *registry_);
  if (command == kCancelBenchmarkSessionCommand)
    co_return co_await bench::cancel_benchmark_session(command, std::move(payload), registry_);
  co_return Err{ModuleError::owns_no_command(name(), command)};
}

ModuleStatus BenchModule::status(const ModuleContext&) const {
  if (signing_key_) return ModuleStatus{kBenchModuleName, true, "signing key present; bench binary verified before every exec"};
  return ModuleStatus{kBenchModuleName, false,
                      "unavailable: no GPUZ_UPDATE_PUBKEY embedded — cannot verify the bench binary"};
}

awaitable<void> BenchModule::shutdown() const {
  co_await bench::shut_down_sessions(*registry_, options_.shutdown_deadline);
}

}  // namespace gpuz::modules
