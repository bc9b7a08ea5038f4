// Runs this test binary again inside a network namespace the test run made (the
// NFS servers' own), with the disabled tests that `filter` names, and checks that
// all of them passed.
#pragma once

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace gpuz::test {

inline std::string self_exe() {
  char buf[4096] = {};
  auto n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline void run_disabled_tests_in_netns(const std::string& netns, const std::string& filter,
                                        int timeout_seconds = 280) {
  ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = timeout_seconds;
  auto r = run_process({"ip", "netns", "exec", netns, self_exe(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=" + filter},
                       opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
}

}  // namespace gpuz::test
