#include "reintegration/burn_in.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace gpuz::reintegration {

namespace {

struct BurnIn {
  BurnInInputs& in;
  ReintegrationEnv& env;
  std::unique_ptr<GpuTestSession> session;
  std::set<std::uint32_t> allowed_pids;
  std::optional<std::chrono::nanoseconds> retry_at;

  // Closes the session first (its memory and context go back to the GPU), then
  // stamps the claim when a session was open, and only then says the GPU is free:
  // a torture start that sees the hold flag false finds no context of ours left.
  void release() {
    if (session) {
      session.reset();
      env.set_gpu_claim(in.gpu_uuid, in.claim_name, false);
    }
    in.hold->store(false);
  }

  // Opens a session when the GPU is free of others and no back-off runs; false when
  // the turn is over.
  bool open(const std::vector<std::uint32_t>& pids, std::uint32_t own) {
    bool foreign = std::any_of(pids.begin(), pids.end(), [&](std::uint32_t p) { return p != own; });
    if (foreign || (retry_at && env.monotonic_elapsed() < *retry_at)) {
      env.sleep_for(kBurnInYieldWait);
      return false;
    }
    auto opened = env.open_gpu_test_session(in.gpu_uuid, true);
    if (!opened) {
      log::warn(kReintegrationTarget, "burn-in could not open the GPU",
                {{"gpu", in.gpu_uuid}, {"error", opened.error()}});
      retry_at = env.monotonic_elapsed() + kBurnInFailureBackoff;
      return false;
    }
    session = std::move(*opened);
    env.set_gpu_claim(in.gpu_uuid, in.claim_name, true);
    in.hold->store(true);
    // Our own context shows among the compute processes only once the session is
    // open; what appeared meanwhile is taken as ours.
    allowed_pids = {own};
    if (auto now = env.compute_pids(in.gpu_uuid)) {
      for (auto pid : *now) {
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) allowed_pids.insert(pid);
      }
    }
    retry_at.reset();
    return true;
  }

  // One turn of the loop; false once the burn-in is to end.
  bool turn() {
    if (in.cancel->load()) {
      release();
      return false;
    }
    if (in.torture_gpus->contains(in.gpu_uuid) || env.claimed_by_workload(in.gpu_uuid)) {
      release();
      env.sleep_for(kBurnInYieldWait);
      return true;
    }
    auto pids = env.compute_pids(in.gpu_uuid);
    if (!pids) {
      // Not logged: a driver that cannot list processes now usually can a moment later.
      release();
      env.sleep_for(kBurnInListingRetry);
      return true;
    }
    const std::uint32_t own = env.own_pid();
    if (session) {
      bool foreign = std::any_of(pids->begin(), pids->end(), [&](std::uint32_t p) { return !allowed_pids.contains(p); });
      if (foreign) {
        release();
        return true;
      }
    } else if (!open(*pids, own)) {
      return true;
    }
    auto burned = session->run_burn_kernel(kBurnInSlice);
    if (!burned) {
      log::warn(kReintegrationTarget, "burn-in kernel failed", {{"gpu", in.gpu_uuid}, {"error", burned.error()}});
      release();
      retry_at = env.monotonic_elapsed() + kBurnInFailureBackoff;
    }
    return true;
  }
};

}  // namespace

void run_burn_in(BurnInInputs in) {
  BurnIn b{in, *in.env, nullptr, {}, std::nullopt};
  while (b.turn()) {
  }
}

}  // namespace gpuz::reintegration
