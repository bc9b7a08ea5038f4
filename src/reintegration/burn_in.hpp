// The GPU burn-in: keeps one GPU under full arithmetic load in the background for
// as long as the controller keeps it in the burn-in set, but only while nothing
// else needs the GPU. It steps aside for a torture test of the same GPU, for the
// worker's workloads and for any other process computing on it, and comes back by
// itself when they are gone. Its only traces are its workload claim, its hold flag
// and warnings in the log.
//
// The burn-in is the body of a "gpu-burn-in" thread and reaches the GPU only
// through the test environment.
#pragma once

#include "reintegration/environment.hpp"
#include "reintegration/torture.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace gpuz::reintegration {

// Wait after yielding to a torture test, a workload or a foreign process.
inline constexpr std::chrono::milliseconds kBurnInYieldWait{250};
// Wait after the compute processes could not be listed.
inline constexpr std::chrono::seconds kBurnInListingRetry{1};
// No new session this long after a session could not be opened or a kernel failed.
inline constexpr std::chrono::seconds kBurnInFailureBackoff{30};
// One burn slice between two looks at the GPU's other users.
inline constexpr std::chrono::milliseconds kBurnInSlice{500};

// What the "gpu-burn-in" thread is handed.
struct BurnInInputs {
  std::string gpu_uuid;  // as the controller sent it
  std::string claim_name;
  std::shared_ptr<ReintegrationEnv> env;
  std::shared_ptr<const TortureGpus> torture_gpus;
  std::shared_ptr<const std::atomic<bool>> cancel;  // set by the module to end the burn-in
  // True exactly while a session is open on the GPU; written only by the burn-in.
  std::shared_ptr<std::atomic<bool>> hold;
};

// Burns until the cancel flag is set, then releases the GPU and returns.
void run_burn_in(BurnInInputs in);

}  // namespace gpuz::reintegration
