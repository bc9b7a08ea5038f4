// The console reporter every benchmark here uses: the usual table, then each
// measured run as a ratio of the standard it is compared with in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::bench {

class RatioReporter : public ::benchmark::ConsoleReporter {
 public:
  // Pairs of (benchmark, the standard it is divided by).
  explicit RatioReporter(std::initializer_list<std::pair<std::string, std::string>> ratios) : ratios_(ratios) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the mean, reported after the single runs, has the last word.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean") {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, standard] : ratios_) {
      if (times_.count(name) && times_.count(standard) && times_[standard] > 0) {
        std::printf("%s / %s = %.2f\n", name.c_str(), standard.c_str(), times_[name] / times_[standard]);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> ratios_;
  std::map<std::string, double> times_;
};

}  // namespace gpuz::bench
