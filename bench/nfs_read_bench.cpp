// Reading 1 GiB from nfs-ganesha over NFSv3, in one run:
//   `striped_origin_read` of one 1 GiB file (up to six sessions, adapting its
//   fan-out, several READs in flight on each),
//   the same followed by an fsync of the copy (the durability a published
//   repository has),
//   one sequential session of ours (exact reads of 8 MiB, one after the other),
//   `nfs-cp` of the same file (a user-space NFS client, the yardstick),
//   `cp` of it on the server side (the local upper bound; this machine's kernel
//   has no NFS client to mount with),
//   the whole-repository fetch of a repository of four 256 MiB blobs (walk,
//   striped reads through one set of readers, each file hashed as it arrives,
//   links, sync and rename into the hub), measured against the striped read of
//   the one file, that read synced, and the disk's own floor (dd conv=fsync).
// Each copy's destination from the run before is removed and the disk synced
// before the copy is timed.
// The server is started here as the test run starts it (scripts/services/nfs), in
// namespaces of its own; the measurements run in a child that joined its network
// namespace. Prints each time and the ratio (tool time / our time: above 1 means
// faster than the tool).
#include "ratio.hpp"
#include "base/runtime.hpp"
#include "local_servers.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/stripe.hpp"
#include "cache/layout.hpp"
#include "fetch/origin_repo.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace gpuz;
using gpuz::bench::seconds;
namespace nfs = gpuz::cache::nfs;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSize = 1024 * kMiB;

int run(std::vector<std::string> args) { return bench::run_and_wait(std::move(args), true); }

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "nfs_read_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

SharedOriginNfs origin_of(const std::string& export_path) {
  SharedOriginNfs o;
  o.host = "127.0.0.1";
  o.export_ = export_path;
  return o;
}

constexpr int kBlobs = 4;
const std::string kRevision = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// An origin hub repository of four random 256 MiB blobs, each linked from the snapshot.
void make_origin_repo(const fs::path& repo) {
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / kRevision);
  { std::ofstream(repo / "refs" / "main") << kRevision; }
  for (int b = 0; b < kBlobs; ++b) {
    const std::string name = fmt::format("blob{:02}", b);
    bench::write_random_file(repo / "blobs" / name, kSize / kBlobs, 10 + b);
    fs::create_symlink("../../blobs/" + name, repo / "snapshots" / kRevision / fmt::format("model-{}.bin", b));
  }
}

int inside(const std::string& export_path) {
  const fs::path file = fs::path(export_path) / "big.bin";
  bench::write_random_file(file, kSize, 1);
  const fs::path origin_root = fs::path(export_path) / fmt::format("repo-bench-{}", ::getpid());
  const fs::path origin_repo = origin_root / "hub" / "models--bench--whole";
  make_origin_repo(origin_repo);
  const fs::path local = fs::temp_directory_path() / fmt::format("gpuz-nfs-bench-{}", ::getpid());
  fs::create_directories(local);
  const auto origin = origin_of(export_path);

  std::uint32_t agreed_read_size = 0;
  auto handle = block_on([&]() -> awaitable<nfs::Handle> {
    auto s = co_await nfs::open_origin_session(origin);
    must(s.ok(), s.ok() ? "" : s.error());
    agreed_read_size = s->read_size;
    auto f = co_await nfs::nfs_lookup(s.value(), s->root, "big.bin");
    must(f.ok() && f.value(), "lookup big.bin");
    nfs::Handle h = f.value()->handle;
    co_await nfs::close_origin_session(std::move(s).value());
    co_return h;
  }());

  auto striped_once = [&] {
    nfs::StripedReadInput in;
    in.destination = local / "striped.bin";
    in.origin = origin;
    in.file = handle;
    in.start = 0;
    in.end = kSize;
    auto r = block_on(nfs::striped_origin_read(in));
    must(r.ok(), r.ok() ? "" : r.error());
  };
  // The striped read with another READ size and depth, for the sweep.
  auto striped_with = [&](std::uint32_t read_size, std::size_t depth) {
    nfs::StripedReadsInput in;
    in.parts.push_back(nfs::StripedReadPart{local / "sweep.bin", nullptr, handle, 0, kSize});
    in.origin = origin;
    in.read_size = read_size;
    in.reads_in_flight = depth;
    auto r = block_on(nfs::striped_origin_read_parts(std::move(in)));
    must(r.ok(), r.ok() ? "" : r.error());
  };
  // The striped read made as durable as a published repository: its file synced.
  auto striped_synced_once = [&] {
    striped_once();
    const int fd = ::open((local / "striped.bin").c_str(), O_WRONLY | O_CLOEXEC);
    must(fd >= 0 && ::fsync(fd) == 0, "fsync the striped copy");
    ::close(fd);
  };
  auto sequential_once = [&] {
    block_on([&]() -> awaitable<void> {
      auto s = co_await nfs::open_origin_session(origin);
      must(s.ok(), "open session");
      int fd = ::open((local / "sequential.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (std::uint64_t off = 0; off < kSize; off += 8 * kMiB) {
        auto data = co_await nfs::read_origin_file_exact(s.value(), handle, off, 8 * kMiB);
        must(data.ok(), data.ok() ? "" : data.error());
        must(::write(fd, data->data(), data->size()) == static_cast<ssize_t>(data->size()), "write");
      }
      ::close(fd);
      co_await nfs::close_origin_session(std::move(s).value());
    }());
  };
  const std::string url = "nfs://127.0.0.1" + file.string();
  // nfs-cp refuses to overwrite its destination.
  auto nfs_cp_once = [&] {
    fs::remove(local / "nfscp.bin");
    must(run({"nfs-cp", url, (local / "nfscp.bin").string()}) == 0, "nfs-cp");
  };
  auto cp_once = [&] { must(run({"cp", file.string(), (local / "cp.bin").string()}) == 0, "cp"); };
  // The whole-repository fetch syncs what it publishes: 1 GiB written and synced to
  // the local disk is its floor, whatever the network gives.
  auto dd_once = [&] {
    must(run({"dd", "if=" + file.string(), "of=" + (local / "dd.bin").string(), "bs=1M", "conv=fsync",
              "status=none"}) == 0,
         "dd");
  };
  const fs::path hub_repo = local / "hub" / "models--bench--whole";
  auto whole_once = [&] {
    fetch::OriginRepoFetch req;
    auto o = origin;
    o.subpath = origin_root.filename().string();
    o.nfsPort = 2049;
    o.mountPort = 20048;
    req.origin = o;
    req.hf_repo = "bench/whole";
    req.destination = hub_repo;
    // The files are hashed as they arrive, as a stage takes them.
    req.arrived = std::make_shared<std::vector<cache::weights::ArrivedDigest>>();
    auto arrived = req.arrived;
    auto r = block_on(fetch::fetch_origin_repo(std::move(req)));
    must(arrived->size() == kBlobs, "a blob's digest was not taken as it arrived");
    must(r.ok(), r.ok() ? "" : cache::fmt_copy_error(r.error()));
  };

  // Every copy starts from the same state: its destination from the run before is
  // gone, and written back, outside the measured time, so that no copy pays for the
  // deletion or the writeback of an earlier 1 GiB.
  auto measured = [&](const fs::path& destination, const std::function<void()>& once) {
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directories(hub_repo.parent_path());
    ::sync();
    return seconds(once);
  };
  // One warm-up of each, then the best of five, interleaved so that load on the
  // machine falls on all of them alike. The local disk's write-out time varies by
  // half from one sync to the next, so three samples were too few to find each
  // side's best.
  measured(local / "striped.bin", striped_once);
  measured(local / "nfscp.bin", nfs_cp_once);
  measured(hub_repo, whole_once);
  double striped = 1e9, striped_synced = 1e9, sequential = 1e9, nfs_cp = 1e9, cp = 1e9, whole = 1e9, dd = 1e9;
  for (int i = 0; i < 5; ++i) {
    striped = std::min(striped, measured(local / "striped.bin", striped_once));
    striped_synced = std::min(striped_synced, measured(local / "striped.bin", striped_synced_once));
    sequential = std::min(sequential, measured(local / "sequential.bin", sequential_once));
    nfs_cp = std::min(nfs_cp, measured(local / "nfscp.bin", nfs_cp_once));
    cp = std::min(cp, measured(local / "cp.bin", cp_once));
    whole = std::min(whole, measured(hub_repo, whole_once));
    dd = std::min(dd, measured(local / "dd.bin", dd_once));
  }
  for (int b = 0; b < kBlobs; ++b) {
    const std::string name = fmt::format("blob{:02}", b);
    must(run({"cmp", (origin_repo / "blobs" / name).string(), (hub_repo / "blobs" / name).string()}) == 0,
         "fetched blob differs");
  }
  must(run({"cmp", file.string(), (local / "striped.bin").string()}) == 0, "striped copy differs");
  // READ size and READs in flight per reader, each the best of two.
  std::vector<std::string> sweep;
  for (std::uint32_t size : {262144u, 524288u, 1048576u}) {
    for (std::size_t depth : {2, 4, 8, 16}) {
      const double t = std::min(seconds([&] { striped_with(size, depth); }), seconds([&] { striped_with(size, depth); }));
      sweep.push_back(fmt::format("  READ {:>4} KiB x {:>2} in flight  {:.0f} MiB/s", size / 1024, depth, 1024 / t));
    }
  }
  must(run({"cmp", file.string(), (local / "sequential.bin").string()}) == 0, "sequential copy differs");
  fs::remove_all(local);
  fs::remove_all(origin_root);
  fs::remove(file);
  std::printf("1 GiB from nfs-ganesha over NFSv3 on loopback (best of 5; ratio = the standard's time / ours)\n");
  std::printf("  striped_origin_read (1 file)  %.3f s  %.0f MiB/s\n", striped, 1024 / striped);
  std::printf("  the same, then fsync          %.3f s  %.0f MiB/s\n", striped_synced, 1024 / striped_synced);
  std::printf("  one sequential session        %.3f s  %.0f MiB/s\n", sequential, 1024 / sequential);
  std::printf("  nfs-cp                        %.3f s  %.0f MiB/s\n", nfs_cp, 1024 / nfs_cp);
  std::printf("  cp on the server side         %.3f s  %.0f MiB/s\n", cp, 1024 / cp);
  std::printf("  whole repository (4 x 256)    %.3f s  %.0f MiB/s\n", whole, 1024 / whole);
  std::printf("  dd conv=fsync to the local disk %.3f s  %.0f MiB/s\n", dd, 1024 / dd);
  std::printf("striped_origin_read by READ size (the session agreed to %u bytes) and READs in flight per reader:\n",
              agreed_read_size);
  for (const auto& line : sweep) std::printf("%s\n", line.c_str());
  gpuz::bench::print_ratio("striped read", "nfs-cp", striped, nfs_cp, 1.0);
  // The fetch publishes what it read, synced: its aim is held against the striped
  // read made as durable. Against the read left unsynced it is printed as well.
  gpuz::bench::print_ratio("whole repository", "striped read then fsync (the same durability)", whole, striped_synced,
                           0.9);
  gpuz::bench::print_ratio("whole repository", "striped read, left unsynced", whole, striped);
  gpuz::bench::print_ratio("striped read", "cp on the server (upper bound)", striped, cp);
  gpuz::bench::print_ratio("whole repository", "dd conv=fsync of 1 GiB (its floor)", whole, dd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--inside") return inside(argv[2]);
  return bench::run_inside_nfs_service("nfs_read_bench", GPUZ_SOURCE_DIR);
}
