// A copy import of a 512 MiB file run by the built driver and killed with SIGKILL
// at random points of its copy, up to six times: every rerun resumes from what the
// killed one staged, the cache never shows a partial repository, and the run that
// completes reserves only the bytes still missing and publishes a snapshot equal to
// the source (`cmp`).
#include "support/standins/hub_fixture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/build_paths.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

// The driver's "result {json}" line; activity lines may still follow it.
nlohmann::json driver_result(const std::string& out) {
  const auto at = out.find("result ");
  if (at == std::string::npos) return nullptr;
  const auto end = out.find('\n', at);
  return nlohmann::json::parse(out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
}


const std::string kKillRev = "cccccccccccccccccccccccccccccccccccccccc";
constexpr std::uint64_t kKillFileBytes = 512ull << 20;

std::string import_driver_bin() { return gpuz::test::binary_dir() + "/tests/support/import_driver/import_driver"; }

void write_pseudo_random(const fs::path& p, std::uint64_t bytes) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> reserved_max(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("reserved-max ", 0) == 0) return std::stoull(line.substr(13));
  }
  return std::nullopt;
}

}  // namespace

TEST(ModelImportKill, ACopyKilledAtRandomMomentsResumesToAnEqualSnapshot) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path);
  fs::create_directories(base / "cache" / "hub");
  test::write_text(base / "manifest.json", R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                                               (base / "cache").string() + R"("}]})");
  const fs::path repo = base / "hf" / "models--org--big";
  test::write_text(repo / "refs" / "main", kKillRev);
  const fs::path source_file = repo / "snapshots" / kKillRev / "model.safetensors";
  fs::create_directories(source_file.parent_path());
  write_pseudo_random(source_file, kKillFileBytes);

  const fs::path dest = base / "cache" / "hub" / "models--org--big";
  const fs::path staged = base / "cache" / "hub" / (".models--org--big.gpuz-import-" + kKillRev) / "model.safetensors";
  const std::vector<std::string> args = {import_driver_bin(), (base / "manifest.json").string(), repo.string(), "op-kill",
                                         "copy", (base / "probe.json").string()};
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 300;

  auto staged_bytes = [&] {
    std::error_code ec;
    const auto size = fs::file_size(staged, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
  };
  // Each kill lands at a random point of what is still to copy (in its first half,
  // so the copy is surely still running), found by watching the staged file grow.
  std::mt19937_64 rng(std::random_device{}());
  int killed = 0;
  for (int round = 0; round < 6; ++round) {
    const std::uint64_t from = staged_bytes();
    const std::uint64_t target =
        from + std::uniform_int_distribution<std::uint64_t>(1, (kKillFileBytes - from) / 2)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed at " + std::to_string(target) + " staged bytes");
    test::Daemon run(args, opts);
    // The copy grows by megabytes a millisecond: the file is looked at that often.
    test::eventually([&] { return staged_bytes() >= target || run.wait(0); }, std::chrono::minutes(5),
                     std::chrono::milliseconds(1));
    run.signal(SIGKILL);
    auto st = run.wait(10000);
    ASSERT_TRUE(st) << run.out() << run.err();
    if (*st != 128 + SIGKILL) {
      // The copy outran the watch and finished: the import must have completed.
      ASSERT_EQ(*st, 0) << run.out() << run.err();
      break;
    }
    ++killed;
    // Never a partial repository in the cache, and the staged prefix only grows.
    EXPECT_FALSE(fs::exists(dest / "snapshots" / kKillRev / "model.safetensors") &&
                 fs::file_size(dest / "snapshots" / kKillRev / "model.safetensors") != kKillFileBytes);
    EXPECT_GE(staged_bytes(), from);
  }
  EXPECT_GT(killed, 0);

  const std::uint64_t staged_before = fs::exists(staged) ? fs::file_size(staged) : 0;
  auto last = test::run_process(args, opts);
  ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  auto reserved = reserved_max(last.out);
  ASSERT_TRUE(reserved) << last.out;
  // The rerun reserves what the kills left to copy, not the whole file again.
  EXPECT_LE(*reserved, kKillFileBytes - staged_before);
  auto result = driver_result(last.out);
  EXPECT_EQ(result["status"], "completed");
  auto cmp = test::run_process({"cmp", source_file.string(), (dest / "snapshots" / kKillRev / "model.safetensors").string()},
                               opts);
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
  EXPECT_FALSE(fs::exists(staged.parent_path()));
}

// A move of three repositories killed once the first move was reported: the retry
// moves what is left and proves the moved ones in the cache; a retry after the end
// finds every one already present.
TEST(ModelImportKill, AMoveKilledBetweenRepositoriesIsReconciledByItsRetry) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path);
  fs::create_directories(base / "cache" / "hub");
  test::write_text(base / "manifest.json", R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                                               (base / "cache").string() + R"("}]})");
  const std::vector<std::string> repos = {"org/a", "org/b", "org/c"};
  for (const auto& id : repos) test::make_hub_repo(base / "hf" / "hub", id, kKillRev, {{"w.safetensors", id + " weights"}});
  const std::vector<std::string> args = {import_driver_bin(), (base / "manifest.json").string(), (base / "hf").string(),
                                         "op-move", "move", (base / "probe.json").string()};
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 120;
  {
    test::Daemon run(args, opts);
    test::eventually([&] { return run.out().find("moving model repository") != std::string::npos || run.wait(0); },
                     test::kHangLimit, std::chrono::milliseconds(1));
    run.signal(SIGKILL);
    ASSERT_TRUE(run.wait(10000));
  }
  auto retry = test::run_process(args, opts);
  ASSERT_EQ(retry.exit_code, 0) << retry.out << retry.err;
  auto result = driver_result(retry.out);
  EXPECT_EQ(result["status"], "completed") << retry.out;
  ASSERT_EQ(result["published"].size(), 3u) << retry.out;
  for (const auto& id : repos) {
    fs::path repo = base / "cache" / "hub" / test::hub_repo_dir(id);
    EXPECT_EQ(test::sha256_hex(read_file_text(repo / "snapshots" / kKillRev / "w.safetensors")),
              test::sha256_hex(id + " weights"));
    EXPECT_FALSE(fs::exists(base / "hf" / "hub" / test::hub_repo_dir(id)));
  }
  auto again = test::run_process(args, opts);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  auto repeated = driver_result(again.out);
  for (const auto& p : repeated["published"]) EXPECT_EQ(p["outcome"], "already_present");
}
