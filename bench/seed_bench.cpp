// Seeding a 1 GiB repository onto nfs-ganesha over NFSv3, in one run:
//   "cmd:seed_model_to_origin" through the staging module's operation, with
//   peerServe.aggregateMiBps high enough not to limit it (tree upload, RENAME,
//   ownership marker, and the origin read back),
//   `nfs-cp` uploading the same four blobs into the same export (a user-space NFS
//   client, the yardstick), one run per blob,
//   `cp -r` of the same repository into the export on the server side (the local
//   upper bound; this machine's kernel has no NFS client to mount with).
// The server is started here as the test run starts it (scripts/services/nfs), in
// namespaces of its own; the measurements run in a child that joined its network
// namespace. Prints each time and the ratios (the standard's time / ours: above 1
// means faster than the standard).
#include "ratio.hpp"
#include "base/runtime.hpp"
#include "local_servers.hpp"
#include "module/outbound.hpp"
#include "module.hpp"
#include "fetch/seed.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using gpuz::bench::seconds;
namespace fs = std::filesystem;

namespace {

int run(std::vector<std::string> args, bool quiet = true) { return gpuz::bench::run_and_wait(std::move(args), quiet); }

constexpr std::uint64_t kMiB = 1 << 20;
constexpr int kBlobs = 4;
constexpr std::uint64_t kBlobSize = 256 * kMiB;
const std::string kRevision = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "seed_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// A hub repository of four random 256 MiB blobs, each linked from the snapshot.
void make_repo(const fs::path& repo) {
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << kRevision;
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / kRevision);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(kMiB / 8);
  for (int b = 0; b < kBlobs; ++b) {
    const std::string name = fmt::format("blob{:02}", b);
    {
      std::ofstream out(repo / "blobs" / name, std::ios::binary);
      for (std::uint64_t done = 0; done < kBlobSize; done += kMiB) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), kMiB);
      }
    }
    fs::create_symlink("../../blobs/" + name, repo / "snapshots" / kRevision / fmt::format("model-{}.bin", b));
  }
}

int inside(const std::string& export_path) {
  const fs::path work = fs::temp_directory_path() / fmt::format("gpuz-seed-bench-{}", ::getpid());
  const fs::path local_repo = work / "cache" / "hub" / "models--bench--seed";
  make_repo(local_repo);
  const fs::path origin_dir = fs::path(export_path) / fmt::format("seed-bench-{}", ::getpid());
  fs::create_directories(origin_dir);
  const fs::path manifest = work / "manifest.json";
  std::ofstream(manifest) << fmt::format(
      R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
      R"("sharedOrigin":{{"kind":"nfs","host":"127.0.0.1","export":"{}","subpath":"{}","nfsPort":2049,)"
      R"("mountPort":20048}},"peerServe":{{"aggregateMiBps":100000}}}})",
      (work / "cache").string(), export_path, origin_dir.filename().string());

  auto queue = OutboundQueue::make();
  ModuleContext ctx;
  ctx.worker_id = "seed-bench";
  ctx.config.paths.manifest_path = manifest;
  ctx.config.paths.runtime_dir = work / "run";
  ctx.session_started = Clock::now();
  ctx.outbound = queue.first;
  ctx.reconnect = std::make_shared<Signal>();
  ctx.tasks = std::make_shared<TaskGroup>();

  const fs::path published = origin_dir / "hub" / "models--bench--seed";
  auto seed_once = [&] {
    std::error_code ec;
    fs::remove_all(origin_dir / "hub", ec);
    auto r = block_on(fetch::seed_model_to_origin(Json{{"hfRepo", "bench/seed"}}, ctx));
    must(r.ok(), r.ok() ? "" : r.error().display());
    must(r.value()["seeded"] == true, "not seeded: " + r.value().dump());
  };
  const fs::path cp_dest = fs::path(export_path) / fmt::format("cp-bench-{}", ::getpid());
  auto cp_once = [&] {
    std::error_code ec;
    fs::remove_all(cp_dest, ec);
    must(run({"cp", "-r", local_repo.string(), cp_dest.string()}) == 0, "cp -r");
  };

  const fs::path nfs_cp_dest = fs::path(export_path) / fmt::format("nfs-cp-bench-{}", ::getpid());
  auto nfs_cp_once = [&] {
    std::error_code ec;
    fs::remove_all(nfs_cp_dest, ec);
    fs::create_directories(nfs_cp_dest);
    for (int b = 0; b < kBlobs; ++b) {
      const std::string name = fmt::format("blob{:02}", b);
      must(run({"nfs-cp", (local_repo / "blobs" / name).string(), "nfs://127.0.0.1" + (nfs_cp_dest / name).string()}) == 0,
           "nfs-cp upload");
    }
  };

  // Best of three, interleaved so that load on the machine falls on all alike.
  double ours = 1e9, cp = 1e9, nfs_cp = 1e9;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, seconds(seed_once));
    nfs_cp = std::min(nfs_cp, seconds(nfs_cp_once));
    cp = std::min(cp, seconds(cp_once));
  }
  for (int b = 0; b < kBlobs; ++b) {
    const std::string name = fmt::format("blob{:02}", b);
    must(run({"cmp", (local_repo / "blobs" / name).string(), (nfs_cp_dest / name).string()}) == 0,
         "nfs-cp's upload differs");
  }
  for (int b = 0; b < kBlobs; ++b) {
    const std::string name = fmt::format("blob{:02}", b);
    must(run({"cmp", (local_repo / "blobs" / name).string(), (published / "blobs" / name).string()}) == 0,
         "seeded blob differs");
  }
  block_on(ctx.tasks->close());
  std::error_code ec;
  fs::remove_all(origin_dir, ec);
  fs::remove_all(cp_dest, ec);
  fs::remove_all(nfs_cp_dest, ec);
  fs::remove_all(work, ec);
  std::printf("A 1 GiB repository (4 blobs of 256 MiB, snapshot links) onto nfs-ganesha over NFSv3 (best of 3)\n");
  std::printf("  cmd:seed_model_to_origin   %.3f s  %.0f MiB/s\n", ours, 1024 / ours);
  std::printf("  nfs-cp upload of the blobs %.3f s  %.0f MiB/s\n", nfs_cp, 1024 / nfs_cp);
  std::printf("  cp -r on the server side   %.3f s  %.0f MiB/s\n", cp, 1024 / cp);
  gpuz::bench::print_ratio("seed", "nfs-cp upload", ours, nfs_cp, 1.0);
  gpuz::bench::print_ratio("seed", "cp on the server (upper bound)", ours, cp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--inside") return inside(argv[2]);
  return gpuz::bench::run_inside_nfs_service("seed_bench", GPUZ_SOURCE_DIR);
}
