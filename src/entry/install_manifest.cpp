// The "install-manifest" subcommand: merges a rendered manifest into the node's.
#include "entry/install_manifest.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/text/quote.hpp"
#include "config.hpp"
#include "entry.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace gpuz {

namespace fs = std::filesystem;
using json::Value;

namespace {

// Keys for which `lost_after_reset` does not report a mere change of value, since the new manifest
// is expected to set them. A key outside this list is reported as soon as its value differs.
constexpr const char* kTrackedKeys[] = {"schemaVersion", "image", "containerName", "mode",   "cluster",
                                        "networkMode",   "gpus",  "restartPolicy", "dataRoot", "ports",
                                        "env",           "secretsRef", "cacheDisks", "proxy"};

bool is_tracked(const std::string& key) {
  return std::any_of(std::begin(kTrackedKeys), std::end(kTrackedKeys), [&](const char* k) { return key == k; });
}

// Empty pieces are dropped, so "A,,B," gives A and B, and an empty list gives no names. Spaces
// stay part of a name.
std::vector<std::string> split_own_env(const std::string& list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto comma = list.find(',', pos);
    std::string piece = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Moves the manifest to its archive name, never over an existing archive.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step here, so an archive that appears after the caller's
  // own check comes back as EEXIST instead of being overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A filesystem without the no-replace rename: the existence check before is all we have.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string path_text(const fs::path& p) { return p.string(); }

// Runs under the manifest lock taken by `install_manifest`, so the file cannot change between the
// load and the write for anyone who takes that lock. With no manifest yet, the rendered one is
// written as it is and the report says `merged` false.
WorkerResult<InstallManifestOutcome> merge_install(const Manifest& rendered, const fs::path& path,
                                                   const std::vector<std::string>& own_env) {
  bool merged = false;
  Manifest result = rendered;
  auto current = load_node_manifest(path);
  if (current) {
    result = merge_installed_manifest(*current, rendered, own_env);
    // The rendered manifest has passed this check already, but its mix with the kept fields is a
    // new manifest, so it is checked again before it reaches the disk.
    if (auto v = validate_node_manifest(result); !v) return Err{WorkerError::config(v.error())};
    merged = true;
  } else if (!current.error().is_not_found()) {
    // Only a file that is not there counts as a first install. Going on after any other failure
    // would write the rendered manifest over settings that the merge has to keep.
    return Err{WorkerError::config(fmt::format(
        "existing manifest is unreadable at {} ({}); fix or remove it before reinstalling", path_text(path),
        current.error().message()))};
  }
  if (auto p = persist_node_manifest(result, path); !p) {
    return Err{WorkerError::config(fmt::format("cannot persist manifest at {}: {}", path_text(path), p.error().message()))};
  }
  InstallManifestOutcome out;
  out.report = Value::object();
  out.report["ok"] = true;
  out.report["merged"] = merged;
  out.report["manifest"] = manifest_public_view(result);
  return out;
}

// Works on the raw bytes of the old manifest, so one that no longer parses can still be archived
// and replaced. The old file is moved away before the new one is written, and `archive` stays
// empty when there was nothing to move.
WorkerResult<InstallManifestOutcome> reset_install(const Manifest& rendered, const fs::path& path,
                                                   std::uint64_t now_secs) {
  std::optional<fs::path> archive;
  std::vector<std::string> lost;
  auto bytes = read_manifest_bytes(path);
  if (!bytes && !bytes.error().is_not_found()) {
    return Err{WorkerError::config(fmt::format("cannot read {}: {}", path_text(path), bytes.error().message()))};
  }
  if (bytes) {
    fs::path target = reset_archive_path(path, now_secs);
    struct stat st {};
    // `lstat` also sees a dangling symbolic link under the archive name. This check matters most
    // where the rename below has no no-replace form.
    if (::lstat(target.c_str(), &st) == 0) {
      return Err{WorkerError::config(fmt::format("archive already exists: {}", path_text(target)))};
    }
    if (int err = rename_no_replace(path, target); err != 0) {
      if (err == EEXIST) return Err{WorkerError::config(fmt::format("archive already exists: {}", path_text(target)))};
      return Err{WorkerError::config(
          fmt::format("cannot archive {} as {}: {}", path_text(path), path_text(target), errno_text(err)))};
    }
    // Set only once the rename has succeeded: the failure path below relies on it to know that
    // there is a file to put back.
    archive = target;
    lost = lost_after_reset(*bytes, rendered);
  }
  if (auto p = persist_node_manifest(rendered, path); !p) {
    // Nothing may be lost: the old manifest goes back under its name.
    if (archive) (void)::rename(archive->c_str(), path.c_str());
    return Err{WorkerError::config(fmt::format("cannot persist manifest at {}: {}", path_text(path), p.error().message()))};
  }
  InstallManifestOutcome out;
  out.report = Value::object();
  out.report["ok"] = true;
  out.report["reset"] = true;
  out.report["archive"] = archive ? Value(path_text(*archive)) : Value(nullptr);
  Value lost_value = Value::array();
  for (const auto& l : lost) lost_value.push_back(l);
  out.report["lost"] = std::move(lost_value);
  out.report["manifest"] = manifest_public_view(rendered);
  if (archive) {
    out.notes.push_back(fmt::format("[worker] previous manifest archived at {}", path_text(*archive)));
  } else {
    out.notes.push_back("[worker] no previous manifest; the fresh one is written");
  }
  if (!lost.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < lost.size(); ++i) joined += (i ? ", " : "") + lost[i];
    out.notes.push_back(fmt::format(
        "[worker] NOT carried over (recover them from the archive, then set them again from the UI): {}", joined));
  } else {
    out.notes.push_back("[worker] nothing from the previous manifest is lost");
  }
  return out;
}

}  // namespace

// An option that takes a value consumes the next argument whatever it looks like, and a repeated
// option replaces the earlier value. A trailing "--from" leaves `from` empty, which
// `install_manifest` refuses later; a trailing "--own-env" means no keys.
WorkerResult<InstallManifestOptions> parse_install_manifest_options(const std::vector<std::string>& args) {
  InstallManifestOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_next = i + 1 < args.size();
    if (a == "--from") {
      o.from = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--own-env") {
      o.own_env = has_next ? split_own_env(args[++i]) : std::vector<std::string>{};
    } else if (a == "--reset") {
      o.reset = true;
    } else {
      return Err{WorkerError::config(fmt::format(
          "unknown install-manifest option '{}' (expected: --from <file> [--own-env K1,K2] [--reset])", a))};
    }
  }
  return o;
}

Manifest merge_installed_manifest(const Manifest& current, const Manifest& rendered,
                                  const std::vector<std::string>& own_env) {
  // Starting from the current manifest means that a field not assigned below keeps the node's
  // value. A field added to `Manifest` is therefore kept too, unless it gets a line here.
  Manifest m = current;
  m.schemaVersion = rendered.schemaVersion;
  m.image = rendered.image;
  m.mode = rendered.mode;
  m.cluster = rendered.cluster;
  m.networkMode = rendered.networkMode;
  m.dataRoot = rendered.dataRoot;
  m.ports = rendered.ports;
  m.secretsRef = rendered.secretsRef;
  // Erasing before the overlay lets the installer withdraw a variable by no longer rendering it.
  // With current A=1, B=2, C=3, own keys A and B, and rendered A=9, the result is A=9, C=3: B
  // goes, C stays.
  for (const auto& key : own_env) m.env.erase(key);
  for (const auto& [key, value] : rendered.env) m.env[key] = value;
  // Only the first rendered disk is considered. It fills an empty list or refreshes the node's
  // first disk when both have the same host path; otherwise the node's list stays as it is.
  if (!rendered.cacheDisks.empty()) {
    const CacheDisk& first = rendered.cacheDisks.front();
    if (m.cacheDisks.empty()) {
      m.cacheDisks.push_back(first);
    } else if (m.cacheDisks.front().hostPath == first.hostPath) {
      m.cacheDisks.front() = first;
    }
  }
  // With a proxy on both sides, only the container name and the port are renewed. Otherwise the
  // rendered side decides: it can add a proxy, or remove the node's by having none.
  if (current.proxy && rendered.proxy) {
    ProxyContainer p = *current.proxy;
    p.containerName = rendered.proxy->containerName;
    p.listenPort = rendered.proxy->listenPort;
    m.proxy = std::move(p);
  } else {
    m.proxy = rendered.proxy;
  }
  return m;
}

// Compares JSON rather than `Manifest` values, so keys of the old file that the type does not know
// are seen as well.
std::vector<std::string> lost_after_reset(std::string_view old_bytes, const Manifest& rendered) {
  auto old = json::parse(old_bytes);
  if (!old || !old->is_object()) return {"(the previous file is not valid JSON \u2014 read the archive by hand)"};
  Value fresh = manifest_to_value(rendered);
  std::vector<std::string> lost;
  for (const auto& [key, old_value] : old->items()) {
    // A key that held nothing loses nothing: listing it would send the operator
    // after a value that never existed.
    if (old_value.is_null()) continue;
    auto it = fresh.find(key);
    // The whole key is gone, so it is named once and not member by member.
    if (it == fresh.end() || it->is_null()) {
      lost.push_back(key);
    } else if (!is_tracked(key)) {
      if (*it != old_value) lost.push_back(key);
    } else if ((key == "env" || key == "secretsRef") && old_value.is_object() && it->is_object()) {
      // Members are compared by name only: if the old env has A=1 and B=2 and the new one A=5,
      // just "env.B" is listed.
      for (const auto& [member, ignored] : old_value.items()) {
        if (!it->contains(member)) lost.push_back(key + "." + member);
      }
    } else if (key == "cacheDisks" && old_value.is_array()) {
      // Disks are compared by position: with three old disks and one new, indexes 1 and 2 are
      // listed with their host paths, "?" standing in where none can be read.
      std::size_t kept = it->is_array() ? it->size() : 0;
      for (std::size_t i = kept; i < old_value.size(); ++i) {
        const Value& disk = old_value[i];
        std::string host = "?";
        if (disk.is_object()) {
          auto h = disk.find("hostPath");
          if (h != disk.end() && h->is_string()) host = h->get<std::string>();
        }
        lost.push_back(fmt::format("cacheDisks[{}] ({})", i, host));
      }
    }
  }
  std::sort(lost.begin(), lost.end());
  return lost;
}

// Staying in the manifest's folder keeps the archiving a plain rename. The name changes once a
// second, so a second reset within the same second meets the first archive and is refused.
fs::path reset_archive_path(const fs::path& manifest_path, std::uint64_t now_secs) {
  return manifest_dir(manifest_path) / fmt::format("{}.before-reset.{}", manifest_file_name(manifest_path), now_secs);
}

// All checks of the rendered manifest come before the lock, so bad input is refused without
// waiting for it or touching the node's manifest.
WorkerResult<InstallManifestOutcome> install_manifest(const InstallManifestOptions& options,
                                                      const fs::path& manifest_path, std::uint64_t now_secs) {
  if (!options.from) return Err{WorkerError::config("install-manifest needs --from <rendered manifest>")};
  auto rendered = load_node_manifest(*options.from);
  if (!rendered) {
    return Err{WorkerError::config(
        fmt::format("cannot read the rendered manifest {}: {}", *options.from, rendered.error().message()))};
  }
  if (auto v = validate_node_manifest(*rendered); !v) return Err{WorkerError::config(v.error())};
  // A relative data root would be read against whatever folder each later reader runs
  // in (the daemon under systemd runs in "/"), and bind-mounted by Docker as a named
  // volume: the node's data would land somewhere else than the installer meant.
  if (std::string_view root = trim(rendered->dataRoot); !root.starts_with('/')) {
    return Err{WorkerError::config(fmt::format(
        "manifest.dataRoot {} is a relative path; give the node's data folder as an absolute path, such as "
        "/srv/gpu-zorvane",
        quoted_literal(rendered->dataRoot)))};
  }
  // Kept in a local until the function returns, so it covers the whole read, change and write of
  // either branch below.
  auto lock = lock_node_manifest(manifest_path);
  if (!lock) {
    return Err{WorkerError::config(
        fmt::format("cannot lock the manifest at {}: {}", path_text(manifest_path), lock.error().message()))};
  }
  if (options.reset) return reset_install(*rendered, manifest_path, now_secs);
  return merge_install(*rendered, manifest_path, options.own_env);
}

awaitable<WorkerResult<void>> run_install_manifest_subcommand(const Args& args) {
  // The first argument is the subcommand's own name and is skipped; the test for an empty list
  // keeps the start iterator from passing the end.
  auto options = parse_install_manifest_options(Args(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (!options) co_return Err{std::move(options).error()};
  const std::filesystem::path path = read_node_paths().manifest_path;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned type.
  std::uint64_t now = secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the blocking call has finished.
  auto outcome = co_await blocking([&] { return install_manifest(*options, path, now); });
  if (!outcome) co_return Err{std::move(outcome).error()};
  // The manifest is already installed at this point, so a failed write of the notes or the report
  // does not turn the command into a failure.
  for (const auto& note : outcome->notes) (void)write_all_fd(2, note + "\n");
  (void)write_all_fd(1, outcome->report.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n");
  co_return WorkerResult<void>{};
}

}  // namespace gpuz
