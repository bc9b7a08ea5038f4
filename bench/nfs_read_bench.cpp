// Reading one 1 GiB file from nfs-ganesha over NFSv3, in one run:
//   `striped_origin_read` (up to six sessions, adapting its fan-out),
//   one sequential session of ours (1 MiB READs, one at a time),
//   `nfs-cp` of the same file (a user-space NFS client, the yardstick),
//   `cp` of it on the server side (the local upper bound; this machine's kernel
//   has no NFS client to mount with).
// The server is started here as the test run starts it (scripts/services/nfs), in
// namespaces of its own; the measurements run in a child that joined its network
// namespace. Prints each time and the ratio (tool time / our time: above 1 means
// faster than the tool).
#include "base/runtime.hpp"
#include "local_servers.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/stripe.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

int inside(const std::string& export_path) {
  const fs::path file = fs::path(export_path) / "big.bin";
  bench::write_random_file(file, kSize, 1);
  const fs::path local = fs::temp_directory_path() / fmt::format("gpuz-nfs-bench-{}", ::getpid());
  fs::create_directories(local);
  const auto origin = origin_of(export_path);

  auto handle = block_on([&]() -> awaitable<nfs::Handle> {
    auto s = co_await nfs::open_origin_session(origin);
    must(s.ok(), s.ok() ? "" : s.error());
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

  // One warm-up of each, then the best of three, interleaved so that load on the
  // machine falls on all of them alike.
  striped_once();
  nfs_cp_once();
  double striped = 1e9, sequential = 1e9, nfs_cp = 1e9, cp = 1e9;
  for (int i = 0; i < 3; ++i) {
    striped = std::min(striped, seconds(striped_once));
    sequential = std::min(sequential, seconds(sequential_once));
    nfs_cp = std::min(nfs_cp, seconds(nfs_cp_once));
    cp = std::min(cp, seconds(cp_once));
  }
  must(run({"cmp", file.string(), (local / "striped.bin").string()}) == 0, "striped copy differs");
  must(run({"cmp", file.string(), (local / "sequential.bin").string()}) == 0, "sequential copy differs");
  fs::remove_all(local);
  fs::remove(file);
  std::printf("1 GiB from nfs-ganesha over NFSv3 on loopback (best of 3)\n");
  std::printf("  striped_origin_read      %.3f s  %.0f MiB/s\n", striped, 1024 / striped);
  std::printf("  one sequential session   %.3f s  %.0f MiB/s  ratio %.2fx\n", sequential, 1024 / sequential,
              sequential / striped);
  std::printf("  nfs-cp                   %.3f s  %.0f MiB/s  ratio %.2fx\n", nfs_cp, 1024 / nfs_cp, nfs_cp / striped);
  std::printf("  cp on the server side    %.3f s  %.0f MiB/s  ratio %.2fx\n", cp, 1024 / cp, cp / striped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--inside") return inside(argv[2]);
  return bench::run_inside_nfs_service("nfs_read_bench", GPUZ_SOURCE_DIR);
}
