#include "host/host_facts.hpp"

#include <gtest/gtest.h>

using namespace gpuz;

TEST(HostMemoryReading, DecimalValuesLaterLinesAndMissingKeys) {
  struct Case {
    const char* what;
    const char* text;
    double total, used, free;
  };
  const Case cases[] = {
      {"available preferred", "MemTotal: 16384000 kB\nMemFree: 100 kB\nMemAvailable: 8192000 kB\n", 15.6, 7.8, 7.8},
      {"free when available is missing", "MemTotal: 16384000 kB\nMemFree: 8192000 kB\n", 15.6, 7.8, 7.8},
      {"free when available is 0", "MemTotal: 16384000 kB\nMemAvailable: 0 kB\nMemFree: 8192000 kB\n", 15.6, 7.8, 7.8},
      {"later line wins", "MemTotal: 1 kB\nMemAvailable: 1048576 kB\nMemTotal: 2097152 kB\n", 2.0, 1.0, 1.0},
      {"decimal value", "MemTotal: 1048576.5\nMemAvailable:  524288 kB  \n", 1.0, 0.5, 0.5},
      {"missing total counts 0", "MemAvailable: 1048576 kB\n", 0.0, -1.0, 1.0},
      {"unreadable value counts 0", "MemTotal: lots kB\nMemFree: 1048576 kB\n", 0.0, -1.0, 1.0},
      {"keys are exact", "memtotal: 1048576 kB\n MemTotal : 2097152 kB\nno colon here\n", 2.0, 2.0, 0.0},
      {"halves away from zero", "MemTotal: 52428.8 kB\n", 0.1, 0.1, 0.0},
      {"nothing", "", 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    auto m = parse_meminfo(c.text);
    EXPECT_DOUBLE_EQ(m.total_gb, c.total) << c.what;
    EXPECT_DOUBLE_EQ(m.used_gb, c.used) << c.what;
    EXPECT_DOUBLE_EQ(m.free_gb, c.free) << c.what;
  }
}
