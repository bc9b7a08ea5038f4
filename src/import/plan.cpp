/*
 * Plans how the active snapshot of a cached repository can be imported. The snapshot is walked
 * into a list of files sorted by path, which is split into GGUF groups, weights in other formats
 * and shared files. Each GGUF group becomes a unit together with the shared files; without groups
 * the whole repository is one unit. What else lies in the repository directory is examined too,
 * since it decides whether the directory can be moved. Units name files by index into the sorted
 * list, so its order must not change once grouping has begun.
 */
#include "import/plan.hpp"

#include "base/digest.hpp"
#include "base/io_error.hpp"
#include "base/text/utf8.hpp"
#include "cache/layout.hpp"
#include "cache/weights/manifest.hpp"
#include "host/host_path_policy.hpp"
#include "import/source.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include <unistd.h>

namespace gpuz::import {

namespace {

ModuleError plan_failure(std::string text) { return ModuleError::failed(std::move(text)); }

// Bytes outside A to Z stay as they are, so UTF-8 names survive and the result does not depend on
// the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last component of a relative path, ASCII letters lower-cased.
std::string file_name_of(std::string_view relative_path) { return ascii_lower(last_component(relative_path)); }

// The length is tested first because size() - 5 would wrap for a shorter name.
bool ends_with_gguf(std::string_view s) { return s.size() >= 5 && ascii_lower(s.substr(s.size() - 5)) == ".gguf"; }

std::string_view without_gguf(std::string_view s) { return ends_with_gguf(s) ? s.substr(0, s.size() - 5) : s; }

// Shared files go into every GGUF unit; weights in another format go into none of them.
enum class FileClass { Shared, GgufWeight, OtherWeight };

FileClass classify_file(std::string_view relative_path) {
  std::string name = file_name_of(relative_path);
  // "mmproj-f16.gguf" is shared and so accompanies each quantisation instead of forming a unit.
  // Only the last path component is looked at, so a directory called "mmproj" has no such effect.
  if (name.ends_with(".gguf")) return name.starts_with("mmproj") ? FileClass::Shared : FileClass::GgufWeight;
  // The name must end with the extension, so "model.safetensors.index.json" counts as shared.
  for (std::string_view ext : {".safetensors", ".bin", ".pt", ".pth"}) {
    if (name.ends_with(ext)) return FileClass::OtherWeight;
  }
  return FileClass::Shared;
}

const RE2& quantisation_pattern() {
  // Compiled once and anchored at the start; quant_label supplies the starting positions. It takes
  // forms such as "Q4_K_M", "IQ2_XS", "BF16" and "mxfp4", in either case.
  static const RE2 pattern("(?i)^((?:[it]?q\\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)");
  if (!pattern.ok()) throw std::logic_error("the static GGUF quantization pattern is valid");
  if (pattern.NumberOfCapturingGroups() != 1) throw std::logic_error("the quant pattern has one capture");
  return pattern;
}

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

struct SnapshotListing {
  std::vector<SnapshotFile> files;
  // Canonical paths, so they can be compared with canonical blob paths; several links to one blob
  // leave a single entry.
  std::set<std::string> link_targets;
  // Set when a link's text starts with "/". Such a link would still name the old place after the
  // repository is renamed.
  bool absolute_link = false;
  // Set when a target lies within the link boundary but outside the repository directory. That
  // rules out a move, while linking and copying the target remain possible.
  bool outside_link = false;
};

// Holds references to the input and the cancel check, so both must outlive the walk.
struct SnapshotWalk {
  const RepositoryPlanInput& in;
  const CancelCheck& cancel;
  std::string root;  // the snapshot directory
  SnapshotListing listing;

  Result<void, ModuleError> walk(const DirHandle& dir, const std::string& dir_path, const std::string& rel_dir,
                                 unsigned depth) {
    // The snapshot directory is depth 0, and a directory at exactly kMaxWalkDepth is still read.
    if (depth > kMaxWalkDepth) return Err{plan_failure(fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth))};
    auto names = dir.sorted_names();
    if (!names) return Err{plan_failure(fmt::format("cannot read {}: {}", dir_path, errno_text(names.error())))};
    for (const auto& name : *names) {
      if (auto c = cancel(); !c) return c;
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      std::string path = join_path(dir_path, name);
      if (!is_valid_utf8(name)) return Err{plan_failure("snapshot contains a non-UTF-8 path")};
      if (auto v = cache::weights::validate_relative_path(rel, "snapshot file path"); !v) return Err{plan_failure(v.error())};
      // The entry itself is inspected, not what it points at, so links reach add_link with its
      // boundary checks.
      auto st = dir.lstat_entry(name);
      if (!st) return Err{plan_failure(fmt::format("cannot inspect {}: {}", path, errno_text(st.error())))};
      if (S_ISDIR(st->st_mode)) {
        auto child = DirHandle::open(dir.fd(), name, true);
        if (!child) return Err{plan_failure(fmt::format("cannot read {}: {}", path, errno_text(child.error())))};
        if (auto r = walk(*child, path, rel, depth + 1); !r) return r;
      } else if (S_ISREG(st->st_mode)) {
        // The device decides whether the file can be hard-linked into the primary cache; the
        // identity records which inode was seen here.
        listing.files.push_back({rel, path, static_cast<std::uint64_t>(st->st_size), st->st_dev == in.primary_device,
                                 FileIdentity::of(*st)});
      } else if (S_ISLNK(st->st_mode)) {
        if (auto r = add_link(dir, name, path, rel); !r) return r;
      } else {
        // A FIFO, socket or device ends the whole plan; it is not skipped.
        return Err{plan_failure(fmt::format("unsupported snapshot entry {}", path))};
      }
    }
    return {};
  }

  Result<void, ModuleError> add_link(const DirHandle& dir, const std::string& name, const std::string& path,
                                     const std::string& rel) {
    char text[PATH_MAX];
    // readlinkat adds no terminating zero and may cut a long text, which does no harm here because
    // only the first byte is read.
    ssize_t n = ::readlinkat(dir.fd(), name.c_str(), text, sizeof text);
    if (n < 0) return Err{plan_failure(fmt::format("cannot read {}: {}", path, errno_text(errno)))};
    if (n > 0 && text[0] == '/') listing.absolute_link = true;
    auto target = canonical_path(path);
    if (!target) return Err{plan_failure(fmt::format("cannot resolve symlink {}: {}", path, errno_text(target.error())))};
    // The fully resolved target is tested, so a chain of links cannot leave the boundary through
    // an intermediate one.
    if (!canonical_path_starts_with(in.link_boundary, *target)) {
      return Err{plan_failure(fmt::format("symlink {} escapes the selected source folder", path))};
    }
    auto st = stat_path(*target);
    if (!st) return Err{plan_failure(fmt::format("cannot inspect symlink target {}: {}", path, errno_text(st.error())))};
    if (!S_ISREG(st->st_mode)) return Err{plan_failure(fmt::format("symlink {} does not target a regular file", path))};
    if (!canonical_path_starts_with(in.repository_dir, *target)) listing.outside_link = true;
    listing.link_targets.insert(*target);
    // The file keeps the link's place as its relative path but takes path, size, device and
    // identity from the target: a link "config.json" to a blob is listed as "config.json" with the
    // blob as its source.
    listing.files.push_back({rel, *target, static_cast<std::uint64_t>(st->st_size), st->st_dev == in.primary_device,
                             FileIdentity::of(*st)});
    return {};
  }
};

// Whether the blobs directory holds a file no snapshot link points at (or anything
// that is not a plain file or directory).
Result<bool, ModuleError> unreferenced_blob(const std::string& dir, const std::set<std::string>& targets, unsigned depth,
                                            const CancelCheck& cancel) {
  if (depth > kMaxWalkDepth) return Err{plan_failure(fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth))};
  auto listing = list_directory(dir);
  if (!listing) {
    // A repository whose snapshot holds plain files may have no blobs directory, and then there is
    // nothing unreferenced.
    if (listing.error() == ENOENT) return false;
    return Err{plan_failure(fmt::format("cannot inspect repository blobs: {}", errno_text(listing.error())))};
  }
  for (const auto& name : listing->names) {
    if (auto c = cancel(); !c) return Err{std::move(c).error()};
    std::string path = join_path(dir, name);
    auto st = listing->dir.lstat_entry(name);
    if (!st) return Err{plan_failure(fmt::format("cannot inspect repository blob: {}", errno_text(st.error())))};
    if (S_ISDIR(st->st_mode)) {
      auto inner = unreferenced_blob(path, targets, depth + 1, cancel);
      // An error or a first stray blob ends the search; only a clean subdirectory lets the loop go
      // on.
      if (!inner || *inner) return inner;
    } else if (S_ISREG(st->st_mode)) {
      // The link targets were stored in canonical form, so the blob path needs the same form for
      // the lookup to match.
      auto canonical = canonical_path(path);
      if (!canonical) return Err{plan_failure(fmt::format("cannot resolve repository blob: {}", errno_text(canonical.error())))};
      if (!targets.contains(*canonical)) return true;
    } else {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kUnlistedContent = "repository contains cache content that is not represented by the listed revision";

// The first reason the repository directory holds more than the listed revision,
// or none.
Result<std::optional<std::string>, ModuleError> not_fully_listed_reason(const RepositoryPlanInput& in,
                                                                        const SnapshotListing& listing,
                                                                        bool quant_groups, bool other_weights,
                                                                        const CancelCheck& cancel) {
  using Reason = std::optional<std::string>;
  // An error means the directory could not be examined, while an empty optional means that nothing
  // unlisted was found. The checks stop at the first finding, so their order decides which reason
  // the user reads.
  auto snapshots = list_directory(join_path(in.repository_dir, "snapshots"));
  if (!snapshots) {
    return Err{plan_failure(fmt::format("cannot read repository snapshots: {}", errno_text(snapshots.error())))};
  }
  std::size_t revisions = 0;
  for (const auto& name : snapshots->names) {
    // Flags of 0 follow links, so a link to a directory counts as a revision. Plain files and
    // entries that cannot be inspected are not counted.
    struct stat st {};
    if (::fstatat(snapshots->dir.fd(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) ++revisions;
  }
  // The caller has already walked the listed revision's directory, so a count of one can only be
  // that one.
  if (revisions != 1) return Reason("repository contains another snapshot revision that is not listed");
  // This matters only beside GGUF groups, whose units leave other formats out; without groups the
  // single unit takes every file.
  if (quant_groups && other_weights) return Reason("repository contains weights in another format that are not listed");

  auto stray = unreferenced_blob(join_path(in.repository_dir, "blobs"), listing.link_targets, 0, cancel);
  if (!stray) return Err{std::move(stray).error()};
  if (*stray) return Reason("repository contains cached model blobs that are not referenced by the listed snapshot");

  auto root = list_directory(in.repository_dir);
  if (!root) return Err{plan_failure(fmt::format("cannot read repository root: {}", errno_text(root.error())))};
  for (const auto& name : root->names) {
    if (auto c = cancel(); !c) return Err{std::move(c).error()};
    auto st = root->dir.lstat_entry(name);
    if (!st) return Err{plan_failure(fmt::format("cannot inspect repository root: {}", errno_text(st.error())))};
    // Because the entry is inspected without following links, a "blobs" that is itself a link
    // counts as unlisted content, as does any plain file in the root.
    if (!S_ISDIR(st->st_mode) || !is_valid_utf8(name) || (name != "blobs" && name != "refs" && name != "snapshots")) {
      return Reason(std::string(kUnlistedContent));
    }
  }
  auto refs = list_directory(join_path(in.repository_dir, "refs"));
  // Unlike the blobs directory, "refs" must exist: its absence is an error and ends the plan.
  if (!refs) return Err{plan_failure(fmt::format("cannot read repository refs: {}", errno_text(refs.error())))};
  for (const auto& name : refs->names) {
    if (auto c = cancel(); !c) return Err{std::move(c).error()};
    auto st = refs->dir.lstat_entry(name);
    if (!st) return Err{plan_failure(fmt::format("cannot inspect repository refs: {}", errno_text(st.error())))};
    if (!S_ISREG(st->st_mode) || name != "main") return Reason(std::string(kUnlistedContent));
  }
  if (listing.outside_link) return Reason("repository links to model content outside its own root");
  return Reason();
}

struct QuantGroup {
  std::string key;
  std::string label;
  // Ascending indices into the sorted listing, so the first one is the group's lowest path.
  std::vector<std::size_t> files;
  std::uint64_t weight_bytes = 0;
};

ModeAvailability link_mode(const std::vector<SnapshotFile>& files, const std::vector<std::size_t>& indices) {
  // Hard links cannot cross filesystems, so one file elsewhere denies the mode for the whole set.
  // An empty set gives yes.
  bool all = std::all_of(indices.begin(), indices.end(), [&](std::size_t i) { return files[i].on_primary_filesystem; });
  return all ? ModeAvailability::yes()
             : ModeAvailability::no("source files and primary cache are on different filesystems");
}

}  // namespace

bool is_weight_file(std::string_view relative_path) { return classify_file(relative_path) != FileClass::Shared; }

std::string quant_label(std::string_view relative_path) {
  std::string_view stem = without_gguf(last_component(relative_path));
  const RE2& pattern = quantisation_pattern();
  std::optional<std::string_view> label;
  // Tries the start of the name and each position after a separator, and the last match wins:
  // "model-f16-Q4_K_M" matches "f16" at 6 and "Q4_K_M" at 10, and gives "Q4_K_M".
  for (std::size_t pos = 0; pos < stem.size(); ++pos) {
    if (pos != 0 && !is_separator(stem[pos - 1])) continue;
    re2::StringPiece rest(stem.data() + pos, stem.size() - pos);
    re2::StringPiece group;
    if (!RE2::PartialMatch(rest, pattern, &group)) continue;
    std::size_t end = pos + group.size();
    // The match must also end at a separator or at the end of the name, so "q4x" is no label,
    // while "Q4_K_M-00001-of-00002" gives "Q4_K_M".
    if (end == stem.size() || is_separator(stem[end])) label = stem.substr(pos, group.size());
  }
  // Without a match the whole name minus ".gguf" serves as the label, in its original case.
  return std::string(label ? *label : stem);
}

std::string import_unit_id(std::string_view kind, std::string_view a, std::string_view b, std::string_view c) {
  Digest digest;
  static constexpr std::string_view kTag = "gpu-zorvane-model-import-unit-v1";
  digest.update(kTag);
  // The length is given explicitly because a view built from the bare literal would be empty.
  digest.update(std::string_view("\0", 1));
  // Each text is preceded by its length, so "ab","c" and "a","bc" hash differently. Changing the
  // tag, the order or the encoding changes every unit id.
  for (std::string_view text : {kind, a, b, c}) {
    std::array<char, 8> length{};
    std::uint64_t n = text.size();
    // Writes the length as eight bytes, highest first: 300 ends in the bytes 1 and 44.
    for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    digest.update(std::string_view(length.data(), length.size()));
    digest.update(text);
  }
  return digest.finish_hex();
}

Result<RepositoryImportPlan, ModuleError> plan_repository_import(const RepositoryPlanInput& in,
                                                                 const CancelCheck& cancel) {
  // 1-2. The active snapshot, walked whole.
  std::string snapshot = join_path(join_path(in.repository_dir, "snapshots"), in.revision);
  // Inspected without following links, so a snapshot that is a link to a directory is refused
  // below.
  auto snap_st = lstat_path(snapshot);
  if (!snap_st) {
    return Err{plan_failure(fmt::format("cannot inspect active snapshot {}: {}", snapshot, errno_text(snap_st.error())))};
  }
  if (!S_ISDIR(snap_st->st_mode)) return Err{plan_failure(fmt::format("active snapshot {} is not a real directory", snapshot))};
  auto snap_dir = DirHandle::open(AT_FDCWD, snapshot, true);
  if (!snap_dir) return Err{plan_failure(fmt::format("cannot read {}: {}", snapshot, errno_text(snap_dir.error())))};
  SnapshotWalk walk{in, cancel, snapshot, {}};
  if (auto r = walk.walk(*snap_dir, snapshot, "", 0); !r) return Err{std::move(r).error()};
  SnapshotListing& listing = walk.listing;
  // The walk sorts names within each directory only, which is not path order: it yields "a/b"
  // before "a.txt", although '.' sorts before '/'. Indices taken from here on rely on this order.
  std::sort(listing.files.begin(), listing.files.end(),
            [](const SnapshotFile& a, const SnapshotFile& b) { return a.relative_path < b.relative_path; });
  const auto& files = listing.files;

  // 3-4. Classes, GGUF groups and byte sums.
  if (files.empty()) return Err{plan_failure(fmt::format("repository {} active snapshot contains no regular files", in.repo_id))};
  // Shards with the same lower-cased base name meet under one key, and the map's order fixes the
  // order of the groups.
  std::map<std::string, QuantGroup> by_key;
  std::vector<std::size_t> shared;
  std::uint64_t shared_bytes = 0;
  bool other_weights = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    switch (classify_file(files[i].relative_path)) {
      case FileClass::GgufWeight: {
        // The key is lower case whether or not the name is a shard name.
        std::string key = ascii_lower(cache::gguf_shard_base_name(files[i].relative_path));
        QuantGroup& g = by_key[key];
        g.key = key;
        g.files.push_back(i);
        auto sum = add_source_size(g.weight_bytes, files[i].size);
        if (!sum) return Err{std::move(sum).error()};
        g.weight_bytes = *sum;
        break;
      }
      // Only noted, not listed: these files reach a unit solely when there are no GGUF groups.
      case FileClass::OtherWeight: other_weights = true; break;
      case FileClass::Shared: {
        shared.push_back(i);
        auto sum = add_source_size(shared_bytes, files[i].size);
        if (!sum) return Err{std::move(sum).error()};
        shared_bytes = *sum;
        break;
      }
    }
  }

  // 5-7. Groups in key order, labelled, repeated labels made unique, then by size.
  std::vector<QuantGroup> groups;
  for (auto& [key, g] : by_key) {
    g.label = quant_label(files[g.files.front()].relative_path);
    groups.push_back(std::move(g));
  }
  std::unordered_map<std::string, std::size_t> label_counts;
  // All labels are counted before any is rewritten. If "a-Q4_0.gguf" and "b-Q4_0.gguf" both yield
  // "Q4_0", each group takes its own path, "a-Q4_0" and "b-Q4_0".
  for (const auto& g : groups) ++label_counts[g.label];
  for (auto& g : groups) {
    if (label_counts[g.label] > 1) g.label = std::string(without_gguf(files[g.files.front()].relative_path));
  }
  // Smallest weights come first, then label order; groups equal in both keep their key order.
  std::stable_sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });

  // Whether the repository directory holds only the listed revision.
  auto reason = not_fully_listed_reason(in, listing, !groups.empty(), other_weights, cancel);
  if (!reason) return Err{std::move(reason).error()};

  // Whether the directory can be moved as a whole.
  ModeAvailability move = ModeAvailability::yes();
  // The first obstacle found is the one reported. The listing reason was computed even for
  // referenced sources because rootFullyListed needs it as well.
  if (in.ownership == SourceOwnership::Referenced) {
    move = ModeAvailability::no("referenced cache sources are read-only");
  } else if (*reason) {
    move = ModeAvailability::no(**reason);
  } else if (in.walk_found_absolute_link || listing.absolute_link) {
    move = ModeAvailability::no("source cannot be renamed safely because it contains an absolute symlink");
  } else {
    // A rename cannot cross filesystems. A directory that cannot be inspected loses the move too.
    auto st = stat_path(in.repository_dir);
    if (!st || static_cast<std::uint64_t>(st->st_dev) != in.primary_device) {
      move = ModeAvailability::no("source repository and primary cache are on different filesystems");
    }
  }

  // The units a caller can choose: the whole repository, or one per GGUF quantisation.
  RepositoryImportPlan plan;
  plan.repository_dir = in.repository_dir;
  std::vector<bool> in_a_unit(files.size(), false);
  auto add_unit = [&](PlannedImportUnit planned, ProbeImportUnit unit) {
    // The indices are read before the planned unit is moved away below. Both vectors grow
    // together, so the same position in each describes the same unit.
    for (std::size_t i : planned.files) in_a_unit[i] = true;
    // The move verdict is the same for all units since it concerns the whole directory, whereas
    // the link verdict depends on the unit's own files.
    unit.modes = {link_mode(files, planned.files), move, ModeAvailability::yes()};
    plan.planned.push_back(std::move(planned));
    plan.units.push_back(std::move(unit));
  };
  if (!groups.empty()) {
    for (const auto& g : groups) {
      PlannedImportUnit planned;
      // The id uses the key and not the label, so it stays the same when a repeated label is
      // rewritten.
      planned.id = import_unit_id("gguf_quant", in.repo_id, in.revision, g.key);
      planned.group_files = g.files;
      // The set merges weights and shared files into ascending order: group 1, 3 and shared 0, 2
      // give 0, 1, 2, 3.
      std::set<std::size_t> all(g.files.begin(), g.files.end());
      all.insert(shared.begin(), shared.end());
      planned.files.assign(all.begin(), all.end());
      std::uint64_t size = 0;
      // Shared bytes count in each unit: with 10 shared, groups of 100 and 200 give units of 110
      // and 210. A total equal to kSafeSizeLimit is already refused.
      if (__builtin_add_overflow(g.weight_bytes, shared_bytes, &size) || size >= kSafeSizeLimit) {
        return Err{plan_failure("import unit size overflow")};
      }
      ProbeImportUnit unit;
      unit.kind = UnitKind::GgufQuant;
      unit.id = planned.id;
      unit.label = g.label;
      unit.size_bytes = size;
      unit.hf_repo = in.repo_id;
      unit.revision = in.revision;
      unit.group_key = g.key;
      unit.weight_bytes = g.weight_bytes;
      unit.shared_bytes = shared_bytes;
      // Counts the files found in the group, not the total that a shard name announces.
      unit.shard_count = g.files.size();
      add_unit(std::move(planned), std::move(unit));
    }
  } else {
    PlannedImportUnit planned;
    planned.id = import_unit_id("repository", in.repo_id, in.revision, "");
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      planned.files.push_back(i);
      auto sum = add_source_size(size, files[i].size);
      if (!sum) return Err{std::move(sum).error()};
      size = *sum;
    }
    // With no weight group to single out, both index lists cover every file, including weights in
    // other formats.
    planned.group_files = planned.files;
    ProbeImportUnit unit;
    unit.kind = UnitKind::Repository;
    unit.id = planned.id;
    unit.label = in.repo_id;
    unit.size_bytes = size;
    unit.hf_repo = in.repo_id;
    unit.revision = in.revision;
    add_unit(std::move(planned), std::move(unit));
  }
  if (plan.units.size() > kMaxRepositoryUnits) {
    return Err{plan_failure(fmt::format("repository {} contains more than {} importable units", in.repo_id, kMaxRepositoryUnits))};
  }

  // The repository as the probe reports it.
  ProbeRepository& repo = plan.repository;
  repo.hfRepo = in.repo_id;
  repo.revision = in.revision;
  if (in.repository_dir == in.listing_base) {
    repo.sourceRelativePath = ".";
  } else if (canonical_path_starts_with(in.listing_base, in.repository_dir)) {
    // Leaves the part below the base: "/srv/hub" and "/srv/hub/models--a--b" give "models--a--b".
    // With "/" as the base no slash remains to be stripped.
    std::string_view rest(in.repository_dir);
    rest.remove_prefix(in.listing_base.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!is_valid_utf8(rest)) return Err{plan_failure("repository path is not valid UTF-8")};
    repo.sourceRelativePath = std::string(rest);
  } else {
    return Err{plan_failure("repository escaped the selected source folder")};
  }
  for (const auto& u : plan.units) repo.unitIds.push_back(u.id);
  std::vector<std::size_t> covered;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Weights left out of the units do not count here, so one on another filesystem does not deny
    // linking for the repository.
    if (in_a_unit[i]) covered.push_back(i);
  }
  repo.modes = {link_mode(files, covered), move, ModeAvailability::yes()};
  // Taken from the input, because adding up the units would count shared files once per
  // quantisation.
  repo.sizeBytes = in.repository_size;
  repo.rootFullyListed = !*reason;
  // Must come after the last use of files, which is a reference to this same vector.
  plan.files = std::move(listing.files);
  return plan;
}

}  // namespace gpuz::import
