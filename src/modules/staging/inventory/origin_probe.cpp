/*
 * Checks whether the shared model origin can be reached and, on request, how fast it reads and
 * whether it holds a given repository. probe_origin_command probes first and runs the two optional
 * steps only when that succeeds, so their members stay null otherwise. Both kinds of origin are
 * measured alike: find the largest blob, read its beginning up to about kMeasureBytes, and pass
 * bytes and time to read_rate_mbps. A failed measurement becomes an empty value, not an error of
 * the command.
 */
#include "modules/staging/inventory/origin_probe.hpp"

#include "base/runtime.hpp"
#include "cache/config.hpp"
#include "cache/layout.hpp"
#include "cache/repo_id.hpp"
#include "cache/origin/listing.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/walk.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::modules::staging {

namespace fs = std::filesystem;
namespace nfs = cache::nfs;

namespace {

struct ProbeRequest {
  bool measure = false;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
};

// Members of another JSON type count as absent; nothing is refused.
ProbeRequest read_probe_request(const Json& payload) {
  ProbeRequest r;
  if (!payload.is_object()) return r;
  // {"measure": "yes"} leaves measure false, as a text is not a boolean.
  if (auto it = payload.find("measure"); it != payload.end() && it->is_boolean()) r.measure = it->get<bool>();
  if (auto it = payload.find("hfRepo"); it != payload.end() && it->is_string()) r.hf_repo = it->get<std::string>();
  if (auto it = payload.find("revision"); it != payload.end() && it->is_string()) {
    r.revision = it->get<std::string>();
  }
  return r;
}

// The largest non-empty regular blob (links not followed) of the hub's
// repositories; of equal sizes the first found stays.
std::optional<fs::path> largest_path_blob(const fs::path& origin_root) {
  const fs::path hub = cache::hub_dir(origin_root);
  auto repos = cache::list_hub_repo_dirs(hub);
  // Sorted names make the choice between equal sizes in different repositories independent of
  // directory order.
  std::sort(repos.begin(), repos.end());
  std::optional<fs::path> best;
  std::uint64_t best_size = 0;
  for (const auto& repo : repos) {
    std::error_code ec;
    fs::directory_iterator it(hub / repo / "blobs", ec);
    // A repository without a readable "blobs" folder is passed over and the search goes on, unlike
    // in largest_nfs_blob.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // Starting from 0, the strict comparison also leaves out empty files.
      if (size > best_size) {
        best_size = size;
        best = it->path();
      }
    }
  }
  return best;
}

}  // namespace

double read_rate_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // The floor of one microsecond prevents a division by zero. The unit is 10^6 bytes per second,
  // rounded to two decimals: 256000000 bytes in 3 s give 85.333, times 100 and rounded 8533, so
  // 85.33.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 1e-6);
  return std::round(static_cast<double>(bytes) / 1e6 / seconds * 100.0) / 100.0;
}

std::optional<double> measure_path_origin(const fs::path& origin_root) {
  auto blob = largest_path_blob(origin_root);
  if (!blob) return std::nullopt;
  const int fd = ::open(blob->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<char[]> buffer(new char[kMeasureReadBuffer]);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  bool failed = false;
  // The last read may pass kMeasureBytes by less than one buffer; the rate uses the bytes actually
  // read, so this does not distort it.
  while (total < kMeasureBytes) {
    const ssize_t n = ::read(fd, buffer.get(), kMeasureReadBuffer);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  // The clock stops before the close, whose time is not counted.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ::close(fd);
  // A read error voids the bytes read before it, and a blob emptied since the listing gives no
  // rate.
  if (failed || total == 0) return std::nullopt;
  return read_rate_mbps(total, elapsed);
}

namespace {

// The largest non-empty regular blob of the hub's "models--" directories, names
// sorted; strictly larger replaces. Any failure of a lookup or a listing ends the
// search.
awaitable<Result<std::optional<nfs::OriginDirEntry>, std::string>> largest_nfs_blob(nfs::OriginSession& s) {
  using Found = std::optional<nfs::OriginDirEntry>;
  auto hub = co_await nfs::lookup_origin_dir(s, s.root, "hub");
  if (!hub) co_return Err{std::move(hub).error()};
  // A missing hub is a success without a find, while a failed lookup is an error.
  if (!hub.value()) co_return Found{};
  auto entries = co_await nfs::read_origin_dir(s, *hub.value());
  if (!entries) co_return Err{std::move(entries).error()};
  auto& list = entries.value();
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  Found best;
  for (const auto& e : list) {
    // An entry without a handle cannot be looked into further, so it is passed over.
    if (e.kind != nfs::NF3DIR || !e.name.starts_with("models--") || !e.handle) continue;
    auto blobs = co_await nfs::lookup_origin_dir(s, *e.handle, "blobs");
    if (!blobs) co_return Err{std::move(blobs).error()};
    if (!blobs.value()) continue;
    auto files = co_await nfs::read_origin_dir(s, *blobs.value());
    if (!files) co_return Err{std::move(files).error()};
    for (auto& f : files.value()) {
      if (f.kind != nfs::NF3REG || f.size == 0 || !f.handle) continue;
      if (!best || f.size > best->size) best = std::move(f);
    }
  }
  co_return best;
}

awaitable<std::optional<double>> measure_in(nfs::OriginSession& s) {
  auto blob = co_await largest_nfs_blob(s);
  if (!blob || !blob.value()) co_return std::nullopt;
  const nfs::OriginDirEntry& file = *blob.value();
  const std::uint64_t planned = std::min(file.size, kMeasureBytes);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < planned) {
    // With a read size of 4 and 10 planned bytes the pieces are 4, 4 and 2. The loop needs a read
    // size above zero to advance.
    const std::uint64_t piece = std::min<std::uint64_t>(s.read_size, planned - done);
    auto bytes = co_await nfs::read_origin_file_exact(s, *file.handle, done, piece);
    if (!bytes) co_return std::nullopt;
    // The whole piece is counted because the exact read is taken to deliver all of it or fail.
    done += piece;
  }
  co_return read_rate_mbps(planned, std::chrono::steady_clock::now() - started);
}

}  // namespace

awaitable<std::optional<double>> measure_nfs_origin(const SharedOriginNfs& origin, nfs::OriginTimings timings) {
  auto opened = co_await nfs::open_origin_session(origin, timings);
  if (!opened) co_return std::nullopt;
  nfs::OriginSession s = std::move(opened).value();
  // measure_in reports a failure as an empty value, so the session is closed after a failed
  // measurement too.
  auto rate = co_await measure_in(s);
  co_await nfs::close_origin_session(std::move(s));
  co_return rate;
}

awaitable<ModuleResult> probe_origin_command(const Json& payload, const ModuleContext& ctx,
                                             nfs::OriginTimings timings) {
  const ProbeRequest request = read_probe_request(payload);
  if (request.hf_repo) {
    if (auto problem = cache::repo_id_problem(*request.hf_repo, true))
      co_return Err{ModuleError::bad_payload(fmt::format("hfRepo: {}", *problem))};
  }
  auto resolve = [manifest_path = fs::path(ctx.config.paths.manifest_path)] {
    return cache::primary_cache_dir_for_manifest(manifest_path);
  };
  const cache::CacheLayout layout = co_await blocking(std::move(resolve));
  Json reply = Json::object();
  if (!layout.shared_origin) {
    // Without a configured origin the reply has this one member only.
    reply["configured"] = false;
    co_return reply;
  }
  const SharedOrigin origin = *layout.shared_origin;
  auto probed = co_await cache::probe_origin(origin, timings);
  const bool ok = static_cast<bool>(probed);

  // Null stands both for a rate not asked for and for one that could not be measured.
  Json rate = nullptr;
  if (ok && request.measure) {
    std::optional<double> measured;
    if (const auto* nfs_origin = std::get_if<SharedOriginNfs>(&origin)) {
      measured = co_await measure_nfs_origin(*nfs_origin, timings);
    } else {
      auto job = [root = fs::path(std::get<SharedOriginPath>(origin).hostPath)] { return measure_path_origin(root); };
      measured = co_await blocking(std::move(job));
    }
    if (measured) rate = *measured;
  }

  // Null when no repository was asked for, the probe failed or the description failed; a
  // repository that the origin lacks gets an object with present false instead.
  Json repo = nullptr;
  if (ok && request.hf_repo) {
    auto described = co_await cache::describe_origin_model(origin, *request.hf_repo, timings);
    if (described) {
      repo = Json::object();
      if (!described.value()) {
        repo["present"] = false;
        repo["revision"] = nullptr;
      } else {
        const std::string& held = described.value()->revision;
        // Without a requested revision any held one counts. On a mismatch present is false while
        // the next line still names the held revision; the comparison is case-sensitive.
        repo["present"] = !request.revision || *request.revision == held;
        repo["revision"] = held;
      }
    }
  }

  reply["configured"] = true;
  reply["ok"] = ok;
  if (ok) {
    reply["detail"] = nullptr;
  } else {
    reply["detail"] = probed.error();
  }
  reply["origin"] = cache::shared_origin_display(origin);
  reply["readMbps"] = std::move(rate);
  reply["repo"] = std::move(repo);
  co_return reply;
}

}  // namespace gpuz::modules::staging
