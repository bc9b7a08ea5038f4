// The console reporter every benchmark here uses: the usual table, then each
// measured run as a ratio of the standard it is compared with in the same run.
// Every ratio reads one way: the standard's time over ours (above 1, ours is
// faster), with the aim it is held to when it has one.
#pragma once

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::bench {

// Initializes the library with the repetitions of every benchmark interleaved in a
// random order, so that the load of a shared machine drifts over both sides of a
// ratio alike instead of over one stretch of one of them.
inline void initialize_interleaved(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  ::benchmark::Initialize(&count, args.data());
}

class RatioReporter : public ::benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string ours;
    std::string standard;
    std::optional<double> aim = std::nullopt;
  };

  explicit RatioReporter(std::initializer_list<Ratio> ratios) : ratios_(ratios) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median, reported after the single runs, has the last
    // word: one stretch that met a burst of load elsewhere does not move it.
    // Kept in seconds: the two sides of a ratio may report in different units.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime() / ::benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& r : ratios_) {
      if (times_.count(r.ours) && times_.count(r.standard)) {
        print_ratio(r.ours, r.standard, times_[r.ours], times_[r.standard], r.aim);
      }
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

}  // namespace gpuz::bench
