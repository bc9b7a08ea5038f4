// Test clean-up for the process-wide engine process table: every workload a test
// left is stopped (its group killed), so no engine outlives the test.
#pragma once

#include "base/runtime.hpp"
#include "workloads/process/supervision.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace gpuz::test {

inline void stop_every_process_workload() {
  using namespace gpuz::workloads;
  std::vector<std::string> ids;
  {
    std::lock_guard lk(process_workload_table().m);
    for (const auto& [id, w] : process_workload_table().entries) ids.push_back(id);
  }
  for (const auto& id : ids) block_on(stop_process_workload(id, false));
}

}  // namespace gpuz::test
