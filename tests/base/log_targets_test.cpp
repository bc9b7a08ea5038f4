// The list of targets a log filter is checked against holds exactly the targets the
// sources log under: a target missing from it would make a filter naming that target
// fall back to "info", a stale one would let a misspelt filter through.
#include "base/log_targets.hpp"

#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace gpuz::log {
namespace {

namespace fs = std::filesystem;

TEST(LogTargets, TheListHoldsEveryTargetTheSourcesNameAndNoOther) {
  const fs::path src = fs::path(test::source_dir()) / "src";
  const fs::path list_file = src / "base" / "log_targets.cpp";
  std::set<std::string> named;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp") || entry.path() == list_file) continue;
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    const std::string body = text.str();
    // Every string literal that is a target: "gpu_zorvane_worker" and "::"-joined
    // lower-case names after it, closed by the quote.
    for (auto at = body.find("\"gpu_zorvane_worker"); at != std::string::npos;
         at = body.find("\"gpu_zorvane_worker", at + 1)) {
      auto end = body.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_:", at + 1);
      if (end != std::string::npos && body[end] == '"') named.insert(body.substr(at + 1, end - at - 1));
    }
  }
  ASSERT_FALSE(named.empty());
  const std::set<std::string> listed(program_targets().begin(), program_targets().end());
  for (const auto& t : named) EXPECT_TRUE(listed.contains(t)) << t << " is logged under but not in " << list_file;
  for (const auto& t : listed) EXPECT_TRUE(named.contains(t)) << t << " is listed but no source logs under it";
}

TEST(LogTargets, ATargetOrAPrefixEndingAtAPathElementIsKnown) {
  const std::pair<const char*, bool> rows[] = {
      {"gpu_zorvane_worker", true},
      {"gpu_zorvane_worker::staging", true},
      {"gpu_zorvane_worker::staging::plan", true},
      {"gpu_zorvane_worker::cache::origin::nfs", true},
      {"gpu_zorvane_worker::enrol", false},
      {"gpu_zorvane_worker::stag", false},
      {"gpu_zorvane_worker::staging::", false},
      {"gpu_zorvane", false},
      {"gpuz", false},
  };
  for (const auto& [target, known] : rows) EXPECT_EQ(names_a_program_target(target), known) << target;
}

}  // namespace
}  // namespace gpuz::log
