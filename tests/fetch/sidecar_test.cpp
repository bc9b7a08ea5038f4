/*
 * Pins down the progress record kept in a hidden file beside a download: its name, its compact
 * JSON text, what the loader accepts and how a save replaces it. Callers pass the destination
 * path, from which the sidecar and temporary paths are derived. A save pairs byte ranges with
 * their counters, and a load gives them back only if the text is consistent and matches the
 * planned size.
 */
#include "fetch/sidecar.hpp"

#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz::fetch;
namespace fs = std::filesystem;

namespace {

// Gives the owner full permissions back before the removal, since entries of a directory without
// write permission cannot be deleted. The error_code overloads keep a failed cleanup from throwing
// out of the destructor.
struct WritableTempDir {
  std::string path = gpuz::test::make_temp_dir();
  ~WritableTempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(Sidecar, NamesAndTheCompactForm) {
  EXPECT_EQ(sidecar_path("/d/w.bin"), fs::path("/d/.w.bin.gpuz-parts"));
  EXPECT_EQ(sidecar_temp_path("/d/w.bin"), fs::path("/d/.w.bin.gpuz-parts.tmp"));
  EXPECT_EQ(sidecar_path("/d/model-00001-of-00004.safetensors"),
            fs::path("/d/.model-00001-of-00004.safetensors.gpuz-parts"));
  // A path ending in a slash has no file name, so "file" stands in for it.
  EXPECT_EQ(sidecar_path("/d/"), fs::path("/d/.file.gpuz-parts"));
  // done counts from the start of its own part: 10 in the part 100 to 200 is a length, not an
  // offset.
  SidecarState s{400, {{0, 100, 100}, {100, 200, 10}, {200, 300, 0}, {300, 400, 0}}};
  EXPECT_EQ(encode_sidecar_state(s),
            "{\"size\":400,\"parts\":[{\"start\":0,\"end\":100,\"done\":100},{\"start\":100,\"end\":200,\"done\":10},"
            "{\"start\":200,\"end\":300,\"done\":0},{\"start\":300,\"end\":400,\"done\":0}]}");
}

TEST(Sidecar, LoaderAcceptsOnlyAConsistentStateOfThePlannedSize) {
  WritableTempDir d;
  const fs::path dest = d.path + "/w.bin";
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  // An end below its start counts as length 0 instead of wrapping round: 300 to 200 passes with
  // done 0 and fails with done 1. The parts need not cover the whole size: 0 to 100 of 400 passes.
  const std::vector<Case> cases = {
      {"the example", R"({"size":400,"parts":[{"start":0,"end":100,"done":100},{"start":100,"end":400,"done":10}]})", true},
      {"size one byte off", R"({"size":401,"parts":[{"start":0,"end":400,"done":0}]})", false},
      {"no parts", R"({"size":400,"parts":[]})", false},
      {"done one past its length", R"({"size":400,"parts":[{"start":0,"end":100,"done":101}]})", false},
      {"done equal to its length", R"({"size":400,"parts":[{"start":0,"end":100,"done":100}]})", true},
      {"end below start with done 0", R"({"size":400,"parts":[{"start":300,"end":200,"done":0}]})", true},
      {"end below start with done 1", R"({"size":400,"parts":[{"start":300,"end":200,"done":1}]})", false},
      {"extra keys", R"({"size":400,"x":1,"parts":[{"start":0,"end":400,"done":5,"y":[]}]})", true},
      {"array forms", R"([400,[[0,400,5]]])", true},
      {"a repeated key", R"({"size":400,"size":400,"parts":[{"start":0,"end":400,"done":5}]})", false},
      {"a missing key", R"({"size":400,"parts":[{"start":0,"end":400}]})", false},
      {"a negative number", R"({"size":400,"parts":[{"start":0,"end":400,"done":-1}]})", false},
      {"trailing text", R"({"size":400,"parts":[{"start":0,"end":400,"done":5}]} x)", false},
      {"trailing blanks", "{\"size\":400,\"parts\":[{\"start\":0,\"end\":400,\"done\":5}]}\n  ", true},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the load reads it.
    std::ofstream(sidecar_path(dest)) << c.text;
    EXPECT_EQ(load_sidecar_state(dest, 400).has_value(), c.valid) << c.what;
  }
  remove_sidecar_files(dest);
  EXPECT_FALSE(load_sidecar_state(dest, 400).has_value());
}

TEST(Sidecar, SavesByRenameAndLeavesNothingWhenItCannot) {
  WritableTempDir d;
  const fs::path dest = d.path + "/w.bin";
  std::vector<std::atomic<std::uint64_t>> done(2);
  done[0] = 7;
  done[1] = 3;
  // The shorter of the two lists decides.
  save_sidecar_state(dest, 30, {{0, 10}, {10, 20}, {20, 30}}, done);
  auto s = load_sidecar_state(dest, 30);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->parts, (std::vector<PartState>{{0, 10, 7}, {10, 20, 3}}));
  EXPECT_FALSE(fs::exists(sidecar_temp_path(dest)));

  // With no parent directory the save cannot even create its temporary file, and it must return
  // without throwing.
  const fs::path gone = d.path + "/missing/w.bin";
  save_sidecar_state(gone, 30, {{0, 30}}, done);
  EXPECT_FALSE(fs::exists(sidecar_path(gone)));
  EXPECT_FALSE(fs::exists(sidecar_temp_path(gone)));
  // A rename that fails (the sidecar's place is a directory) leaves no temporary file.
  fs::create_directories(sidecar_path(d.path + "/x.bin"));
  save_sidecar_state(d.path + "/x.bin", 30, {{0, 30}}, done);
  EXPECT_FALSE(fs::exists(sidecar_temp_path(d.path + "/x.bin")));
}
