/*
 * Lists directories over NFS page by page and builds three recursive walks on that listing: one
 * collects a snapshot's files with links followed, one collects a repository's files, folders and
 * link targets, and one adds up sizes. Each walk carries a depth, a budget of listed entries and a
 * stack of directory handles from its root to the current directory. The stack stops a walk from
 * entering a directory that is its own ancestor, and in the link-following walk it also answers
 * ".." without asking the server. A repository's links are only recorded during the walk and are
 * checked once the whole tree is known. Failures travel as text, and one function sorts them by
 * how that text begins, so message wording matters here.
 */
#include "cache/origin/nfs/walk.hpp"

#include "base/saturating.hpp"
#include "base/text/quote.hpp"
#include "cache/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>

namespace gpuz::cache::nfs {

namespace {

// Larger than `kMaxCount`, so the limit on the whole reply is the one that bounds a page.
constexpr std::uint32_t kDirCount = 65536;
constexpr std::uint32_t kMaxCount = 32768;
// Compared with `>`, so a walk started at depth 0 still lists directories at depth 16 and stops at
// depth 17.
constexpr std::uint32_t kMaxDepth = 16;
// Also compared with `>`: a lookup that starts at 0 hops may follow eight links, and the ninth is
// refused.
constexpr std::uint32_t kMaxHops = 8;
// A 32 KiB page cannot hold more entries than this (each takes at least 24 bytes).
constexpr std::size_t kMaxPageEntries = kMaxCount / 24 + 1;

std::string join_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Keeps empty components: "a//b" gives "a", "", "b", and an empty target gives one empty string.
// The result therefore has at least one element, which `parent_components` relies on when it pops
// the last.
std::vector<std::string> split_target(std::string_view target) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto cut = target.find('/', start);
    out.emplace_back(target.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

// The entries a walk has listed so far, against `kMaxWalkEntries`.
struct WalkBudget {
  std::size_t entries = 0;
  // Adds before it compares, so exactly `kMaxWalkEntries` entries pass and one more fails. One
  // budget is handed by reference through the whole recursion, which bounds the walk's total and
  // not just a single directory.
  Result<void, std::string> take(std::size_t n) {
    entries += n;
    if (entries > kMaxWalkEntries)
      return Err{fmt::format("nfs origin: walk lists more than {} entries", kMaxWalkEntries)};
    return {};
  }
};

// Looks only at the directories between the root and the current one. A directory reached by two
// separate branches is therefore walked twice, and the entry budget is what bounds such repeats.
bool on_path(const std::vector<Handle>& path, const Handle& h) {
  return std::find(path.begin(), path.end(), h) != path.end();
}

// The budget is charged after the listing has arrived, so a single directory is first held to the
// limits inside `read_origin_dir`.
awaitable<Result<std::vector<OriginDirEntry>, std::string>> read_walked_dir(OriginSession& s, const Handle& dir,
                                                                            WalkBudget& budget) {
  auto entries = co_await read_origin_dir(s, dir);
  if (!entries) co_return std::move(entries);
  if (auto b = budget.take(entries->size()); !b) co_return Err{std::move(b).error()};
  co_return std::move(entries);
}

// Whether a link's target, taken from the directory `at` (relative to the
// repository) that holds the link, stays inside the repository. The other links
// of the repository are followed as the local file system will follow them once
// the copy is in place, at most `kMaxHops` deep.
Result<void, std::string> check_link_target(const std::map<std::string, std::string>& links,
                                            const std::set<std::string>& dirs, std::vector<std::string> at,
                                            std::string_view target, std::uint32_t hops) {
  if (hops > kMaxHops) return Err{std::string("nfs origin: symlink chain too deep")};
  if (target.find('\0') != std::string_view::npos) return Err{std::string("nfs origin: symlink target holds NUL")};
  if (target.starts_with('/')) return Err{std::string("nfs origin: absolute symlink target refused")};
  const auto parts = split_target(target);
  // Resolves the target on the collected tree alone, without asking the server: `at` grows with
  // each known folder and shrinks with each "..". Going up from an empty `at` would leave the
  // repository.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (at.empty()) return Err{std::string("nfs origin: symlink escapes the repository")};
      at.pop_back();
      continue;
    }
    // Builds the key used by `dirs` and `links`: with `at` holding "a" and "b" and a component
    // "x", it is "a/b/x".
    std::string here;
    for (const auto& a : at) here += a + "/";
    here += c;
    if (dirs.contains(here)) {
      at.push_back(c);
      continue;
    }
    auto link = links.find(here);
    // The final link is not followed here because `check_origin_repo_links` checks every link of
    // the tree in its own turn.
    if (link == links.end() || i + 1 == parts.size()) return {};  // a file, a dangling name, or the final link
    // A link in the middle of the path: go on from where it leads.
    std::string rest = link->second;
    // The unread components are put behind the inner link's target. With `at` = "a", target
    // "l/../f" and "a/l" leading to "../b", the rest becomes "../b/../f", which ends at "f" in the
    // root and not at "a/f". Simply cancelling "l/.." as text would give the wrong place.
    for (std::size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
    // `at` is still the directory holding the inner link, which is what its target is relative to.
    // The new call also repeats the NUL and absolute-path tests on that target.
    return check_link_target(links, dirs, std::move(at), rest, hops + 1);
  }
  return {};
}

// "a/b/link" gives "a" and "b"; a link directly in the root gives an empty list, so its first ".."
// is already refused.
std::vector<std::string> parent_components(std::string_view path) {
  auto parts = split_target(path);
  parts.pop_back();
  return parts;
}

}  // namespace

// Names that pass can be put behind a prefix by `join_path` without adding a level, going up one
// or leaving the path as it was.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Tells failures caused by the shape of the tree from those of the connection or the server, by
// prefix only. "nfs origin: symlink" covers the escape, the NUL and the chain that is too deep.
// Rewording one of these messages where it is produced means changing this list too, and any added
// context has to go at the end of the message.
bool is_refused_shape(std::string_view failure) {
  static constexpr std::string_view kShapes[] = {
      "nfs origin: repo tree too deep",
      "nfs origin: snapshot tree too deep",
      "nfs origin: symlink",
      "nfs origin: absolute symlink target refused",
      "nfs origin: walk lists more than",
      "nfs origin readdir: entry name",
      "nfs origin readdir: directory holds more than",
      "nfs origin readdir: directory names take more than",
  };
  return std::any_of(std::begin(kShapes), std::end(kShapes),
                     [failure](std::string_view shape) { return failure.starts_with(shape); });
}

awaitable<Result<OriginDirPage, std::string>> nfs_readdirplus_page(OriginSession& s, const Handle& dir,
                                                                   std::uint64_t cookie, const std::string& verifier) {
  auto raw = co_await rpc_deadline(s, "readdirplus", kNfsReaddirplus,
                                   encode_readdirplus(dir, cookie, verifier, kDirCount, kMaxCount), kMaxCount + 4096);
  if (!raw) co_return Err{std::move(raw).error()};
  ReaddirplusReply reply;
  try {
    // The entry limit passed here is 32768 / 24 + 1 = 1366. A malformed reply throws, and the
    // exception is turned into an ordinary error result here.
    reply = decode_readdirplus(raw.value(), kMaxPageEntries);
  } catch (const XdrError& e) {
    co_return Err{fmt::format("nfs origin readdirplus: reply cannot be decoded: {}", e.what())};
  }
  if (reply.status != NFS3_OK) co_return Err{fmt::format("nfs origin readdir: {}", nfsstat3_name(reply.status))};
  OriginDirPage page;
  // Taken from the raw entries before "." and ".." are dropped, so a page with only those two
  // still moves the listing on. An empty page hands back the caller's own cookie, which
  // `read_origin_dir` recognises as no progress.
  page.cookie = reply.entries.empty() ? cookie : reply.entries.back().cookie;
  page.verifier = std::move(reply.verifier);
  page.eof = reply.eof;
  for (auto& e : reply.entries) {
    if (e.name == "." || e.name == "..") continue;
    // One bad name fails the whole page instead of being skipped. The test runs on the bytes as
    // received, before the conversion to UTF-8 below.
    if (!is_single_component(e.name))
      co_return Err{fmt::format("nfs origin readdir: entry name {} is not a single path component",
                                quoted_literal(e.name))};
    OriginDirEntry out;
    out.name = lossy_utf8(e.name);
    out.handle = std::move(e.handle);
    if (e.attributes) {
      out.kind = e.attributes->type;
      out.size = e.attributes->size;
    } else {
      // Kind and size keep their defaults and say nothing about the entry until `read_origin_dir`
      // has asked for the attributes.
      out.attributes_known = false;
    }
    page.entries.push_back(std::move(out));
  }
  co_return page;
}

awaitable<Result<std::vector<OriginDirEntry>, std::string>> read_origin_dir(OriginSession& s, const Handle& dir) {
  // In NFSv3, cookie 0 with a zeroed eight-byte verifier starts a listing from the beginning;
  // later requests must send back the pair from the previous page.
  std::uint64_t cookie = 0;
  std::string verifier(8, '\0');
  std::vector<OriginDirEntry> out;
  std::size_t name_bytes = 0;
  // Every cookie the server handed out: one handed out again (without the end
  // flag) means it is going round in circles.
  std::set<std::uint64_t> cookies;
  for (;;) {
    auto page = co_await nfs_readdirplus_page(s, dir, cookie, verifier);
    if (!page) co_return Err{std::move(page).error()};
    auto& p = page.value();
    const bool had_entries = !p.entries.empty();
    for (const auto& e : p.entries) name_bytes += e.name.size();
    std::move(p.entries.begin(), p.entries.end(), std::back_inserter(out));
    // Both limits are tested after each page, so memory can exceed them by no more than about one
    // page before the listing fails.
    if (out.size() > kMaxListingEntries) {
      co_return Err{fmt::format("nfs origin readdir: directory holds more than {} entries", kMaxListingEntries)};
    }
    if (name_bytes > kMaxListingNameBytes) {
      co_return Err{fmt::format("nfs origin readdir: directory names take more than {} bytes", kMaxListingNameBytes)};
    }
    // Tested before the cookie checks, because a last page may carry an old cookie without
    // anything being wrong.
    if (p.eof) break;
    if (!had_entries && p.cookie == cookie) co_return Err{std::string("nfs origin readdir: server made no progress")};
    // With cookies 5, 9 and then 5 again, the third insert fails and the listing ends in an error
    // instead of looping.
    if (had_entries && (p.cookie == cookie || !cookies.insert(p.cookie).second))
      co_return Err{fmt::format("nfs origin readdir: server repeated cookie {} without reaching the end", p.cookie)};
    cookie = p.cookie;
    verifier = std::move(p.verifier);
  }
  // An entry without attributes is not taken for an empty file: its real type
  // and size are asked, so a copy of the repository never stages a truncated file.
  for (auto& e : out) {
    // Costs one extra request per entry, one after another, and only where the page lacked
    // attributes. An entry without a handle cannot be asked about this way and stays marked as
    // unknown.
    if (e.attributes_known || !e.handle) continue;
    auto attr = co_await nfs_getattr(s, *e.handle);
    if (!attr) co_return Err{std::move(attr).error()};
    if (attr->status != NFS3_OK) co_return Err{fmt::format("nfs origin getattr: {}", nfsstat3_name(attr->status))};
    e.kind = attr->attributes.type;
    e.size = attr->attributes.size;
    e.attributes_known = true;
  }
  co_return out;
}

// Asks once, from offset 0, for `count` bytes. A file longer than that yields only its beginning,
// with no error.
awaitable<Result<std::string, std::string>> read_origin_small_file(OriginSession& s, const Handle& fh,
                                                                   std::uint32_t count) {
  auto r = co_await nfs_read(s, fh, 0, count);
  if (!r) co_return Err{std::move(r).error()};
  if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin read: {}", nfsstat3_name(r->status))};
  co_return std::move(r->data);
}

// An empty optional means there is no usable revision: no "refs" directory, nothing in it, a ref
// gone since the listing, or text that is not a valid revision. Failed requests are returned as
// errors, so callers can tell the two apart.
awaitable<Result<std::optional<std::string>, std::string>> resolve_origin_revision(OriginSession& s,
                                                                                   const Handle& repo_dir) {
  using Out = std::optional<std::string>;
  auto refs = co_await lookup_origin_dir(s, repo_dir, "refs");
  if (!refs) co_return Err{std::move(refs).error()};
  if (!refs.value()) co_return Out{};
  auto entries = co_await read_origin_dir(s, *refs.value());
  if (!entries) co_return Err{std::move(entries).error()};
  auto& list = entries.value();
  if (list.empty()) co_return Out{};
  // Sorting makes the fallback independent of the server's listing order: "v2" and "beta" give
  // "beta", while "main" wins wherever it is present.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string chosen = list.front().name;
  for (const auto& e : list) {
    if (e.name == "main") chosen = "main";
  }
  auto ref = co_await nfs_lookup(s, *refs.value(), chosen);
  if (!ref) co_return Err{std::move(ref).error()};
  if (!ref.value()) co_return Out{};
  auto bytes = co_await read_origin_small_file(s, ref.value()->handle, 4096);
  if (!bytes) co_return Err{std::move(bytes).error()};
  std::string text = lossy_utf8(bytes.value());
  // Takes `unsigned char` so that bytes above 127 do not turn negative in the comparison. The
  // range from tab to carriage return covers newlines, with which ref files often end.
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && is_space(text[lead])) ++lead;
  text.erase(0, lead);
  if (!is_valid_revision(text)) co_return Out{};
  co_return Out(std::move(text));
}

namespace {

// `ancestors` must run from the repository root down to the directory to list, which is its last
// element. Links are resolved against this chain, so a shorter one would refuse links that need to
// climb higher.
awaitable<Result<void, std::string>> walk_snapshot(OriginSession& s, std::vector<Handle> ancestors,
                                                   std::string prefix, SnapshotFiles& out, std::uint32_t depth,
                                                   WalkBudget& budget) {
  if (depth > kMaxDepth) co_return Err{std::string("nfs origin: snapshot tree too deep")};
  if (ancestors.empty()) co_return Err{std::string("nfs origin: empty snapshot walk stack")};
  const Handle dir = ancestors.back();
  auto entries = co_await read_walked_dir(s, dir, budget);
  if (!entries) co_return Err{std::move(entries).error()};
  for (auto& e : entries.value()) {
    std::string path = join_path(prefix, e.name);
    if (e.kind == NF3DIR) {
      // A directory that holds itself (one handle for several folders, a bind
      // mount inside the export) would be walked without end.
      if (!e.handle || on_path(ancestors, *e.handle)) continue;
      // Each subdirectory gets its own copy of the chain, so the siblings that follow still see
      // the one for this directory.
      auto below = ancestors;
      below.push_back(*e.handle);
      auto r = co_await walk_snapshot(s, std::move(below), path, out, depth + 1, budget);
      if (!r) co_return r;
    } else if (e.kind == NF3REG) {
      out.emplace_back(std::move(path), e.size);
    } else if (e.kind == NF3LNK) {
      // The link is looked up again by name from its directory, so `walk_origin_entry` reads its
      // target and counts it as the first hop.
      std::vector<std::string> components{e.name};
      auto r = co_await walk_origin_entry(s, ancestors, dir, std::move(components), 0);
      if (!r) co_return Err{std::move(r).error()};
      // A link that dangles or ends at a directory is left out without an error. A link to a
      // regular file is listed under the link's own path with the size of the file it leads to.
      if (r.value() && r.value()->attributes && r.value()->attributes->type == NF3REG) {
        out.emplace_back(std::move(path), r.value()->attributes->size);
      }
    }
  }
  co_return Result<void, std::string>{};
}

}  // namespace

// Starts a new entry budget for each call. `out` is appended to, and after a failure it still
// holds the files found until then.
awaitable<Result<void, std::string>> walk_origin_snapshot(OriginSession& s, std::vector<Handle> ancestors,
                                                          std::string prefix, SnapshotFiles& out,
                                                          std::uint32_t depth) {
  WalkBudget budget;
  co_return co_await walk_snapshot(s, std::move(ancestors), std::move(prefix), out, depth, budget);
}

// Follows `components` from `dir` to something that is not a directory, passing through links. An
// empty optional means the name is missing, the path ends at a directory, or a non-directory
// stands in its middle. The caller still has to check the type of what is found.
awaitable<Result<std::optional<LookupFound>, std::string>> walk_origin_entry(OriginSession& s,
                                                                             std::vector<Handle> ancestors,
                                                                             Handle dir,
                                                                             std::vector<std::string> components,
                                                                             std::uint32_t hops) {
  using Out = std::optional<LookupFound>;
  if (hops > kMaxHops) co_return Err{std::string("nfs origin: symlink chain too deep")};
  // Makes `dir` the top of the stack without entering it twice, since a doubled entry would use up
  // one ".." with no effect.
  if (ancestors.empty() || ancestors.back() != dir) ancestors.push_back(dir);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& c = components[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // The first ancestor is the boundary. With root, "snapshots" and a revision on the stack,
      // "../../blobs/x" climbs to the root and goes down again, while a third ".." is refused.
      if (ancestors.size() <= 1) co_return Err{std::string("nfs origin: symlink escapes the repository")};
      ancestors.pop_back();
      continue;
    }
    if (ancestors.empty()) co_return Err{std::string("nfs origin: empty walk stack")};
    auto found = co_await nfs_lookup(s, ancestors.back(), c);
    if (!found) co_return Err{std::move(found).error()};
    if (!found.value()) co_return Out{};
    LookupFound f = std::move(*found.value());
    // An NFSv3 LOOKUP reply may leave attributes out, and the type is needed below to choose
    // between descending, following and returning.
    if (!f.attributes) {
      auto attr = co_await nfs_getattr(s, f.handle);
      if (!attr) co_return Err{std::move(attr).error()};
      if (attr->status != NFS3_OK) co_return Err{fmt::format("nfs origin getattr: {}", nfsstat3_name(attr->status))};
      f.attributes = attr->attributes;
    }
    if (f.attributes->type == NF3DIR) {
      ancestors.push_back(std::move(f.handle));
      continue;
    }
    if (f.attributes->type == NF3LNK) {
      auto link = co_await nfs_readlink(s, f.handle);
      if (!link) co_return Err{std::move(link).error()};
      if (link->status != NFS3_OK) co_return Err{fmt::format("nfs origin readlink: {}", nfsstat3_name(link->status))};
      std::string target = lossy_utf8(link->target);
      if (target.starts_with('/')) co_return Err{std::string("nfs origin: absolute symlink target refused")};
      auto next = split_target(target);
      // What is left of the path goes behind the target: for "l/f" with "l" leading to "../d", the
      // next call walks "..", "d", "f".
      next.insert(next.end(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1, components.end());
      if (ancestors.empty()) co_return Err{std::string("nfs origin: empty walk stack")};
      // The target is relative to the directory that holds the link, which is the top of the stack
      // because links are never pushed.
      Handle here = ancestors.back();
      co_return co_await walk_origin_entry(s, ancestors, std::move(here), std::move(next), hops + 1);
    }
    if (i + 1 < components.size()) co_return Out{};
    co_return Out(std::move(f));
  }
  co_return Out{};
}

namespace {

// Records links without following them, and leaves out entries that are neither files, directories
// nor links. `path_handles` is one stack shared by the whole recursion, and its last element is
// the directory to list.
awaitable<Result<void, std::string>> walk_repo(OriginSession& s, std::vector<Handle>& path_handles,
                                               std::string prefix, OriginRepoTree& tree, std::uint32_t depth,
                                               WalkBudget& budget) {
  if (depth > kMaxDepth) co_return Err{std::string("nfs origin: repo tree too deep")};
  auto entries = co_await read_walked_dir(s, path_handles.back(), budget);
  if (!entries) co_return Err{std::move(entries).error()};
  for (auto& e : entries.value()) {
    std::string path = join_path(prefix, e.name);
    if (e.kind == NF3REG) {
      // A missing handle is an error here, while the other two walks skip a directory without one:
      // a skipped entry would leave a gap in the collected tree.
      if (!e.handle) co_return Err{std::string("nfs origin: server returned no file handle")};
      tree.files.push_back({std::move(path), std::move(*e.handle), e.size});
    } else if (e.kind == NF3DIR) {
      if (!e.handle) co_return Err{std::string("nfs origin: server returned no dir handle")};
      if (on_path(path_handles, *e.handle)) continue;  // a folder that holds itself
      // Recorded before the descent, so in `tree.dirs` a parent comes before its children.
      tree.dirs.push_back(path);
      path_handles.push_back(std::move(*e.handle));
      auto r = co_await walk_repo(s, path_handles, path, tree, depth + 1, budget);
      // Popped before the result is looked at, so the stack is balanced on the failure path as
      // well.
      path_handles.pop_back();
      if (!r) co_return r;
    } else if (e.kind == NF3LNK) {
      if (!e.handle) co_return Err{std::string("nfs origin: server returned no link handle")};
      auto link = co_await nfs_readlink(s, *e.handle);
      if (!link) co_return Err{std::move(link).error()};
      if (link->status != NFS3_OK) co_return Err{fmt::format("nfs origin readlink: {}", nfsstat3_name(link->status))};
      // The target is stored unjudged, because whether it stays inside can depend on folders and
      // links not yet listed.
      tree.links.push_back({std::move(path), lossy_utf8(link->target)});
    }
  }
  co_return Result<void, std::string>{};
}

}  // namespace

// Needs the complete tree, since a link may pass through any other link or folder. The offending
// path is added behind the message, which leaves the beginning intact for `is_refused_shape`.
Result<void, std::string> check_origin_repo_links(const OriginRepoTree& tree) {
  std::map<std::string, std::string> links;
  for (const auto& l : tree.links) links.emplace(l.path, l.target);
  const std::set<std::string> dirs(tree.dirs.begin(), tree.dirs.end());
  for (const auto& l : tree.links) {
    if (auto r = check_link_target(links, dirs, parent_components(l.path), l.target, 0); !r)
      return Err{fmt::format("{}: {}", r.error(), quoted_literal(l.path))};
  }
  return {};
}

namespace {

awaitable<Result<std::uint64_t, std::string>> walk_tree(OriginSession& s, std::vector<Handle>& path_handles,
                                                        std::uint32_t depth, WalkBudget& budget) {
  // A branch that is too deep counts as 0 instead of failing, unlike in the other two walks.
  // Exceeding the entry budget is still an error.
  if (depth > kMaxDepth) co_return std::uint64_t{0};
  auto entries = co_await read_walked_dir(s, path_handles.back(), budget);
  if (!entries) co_return Err{std::move(entries).error()};
  std::uint64_t total = 0;
  for (auto& e : entries.value()) {
    if (e.kind == NF3DIR) {
      if (!e.handle || on_path(path_handles, *e.handle)) continue;
      path_handles.push_back(std::move(*e.handle));
      auto below = co_await walk_tree(s, path_handles, depth + 1, budget);
      path_handles.pop_back();
      if (!below) co_return below;
      // Saturating, so sizes reported by the server cannot wrap the sum round to a small number.
      total = saturating_add(total, below.value());
    } else {
      // Links are not followed: a link adds the size reported for the link itself.
      total = saturating_add(total, e.size);
    }
  }
  co_return total;
}

}  // namespace

// `tree` is filled as the walk goes, so after a failure it may hold part of the repository, or all
// of it with a refused link. Use it only when the result is a success.
awaitable<Result<void, std::string>> walk_origin_repo(OriginSession& s, Handle dir, std::string prefix,
                                                      OriginRepoTree& tree, std::uint32_t depth) {
  WalkBudget budget;
  std::vector<Handle> path_handles{std::move(dir)};
  auto walked = co_await walk_repo(s, path_handles, std::move(prefix), tree, depth, budget);
  if (!walked) co_return walked;
  co_return check_origin_repo_links(tree);
}

awaitable<Result<std::uint64_t, std::string>> walk_origin_tree(OriginSession& s, Handle dir, std::uint32_t depth) {
  WalkBudget budget;
  std::vector<Handle> path_handles{std::move(dir)};
  co_return co_await walk_tree(s, path_handles, depth, budget);
}

// The pointer refers into `entries` and is valid only while that vector lives and is not changed.
// It is null when no entry has the name, and the first match wins.
const std::pair<std::string, Handle>* find_private_metadata_entry(
    const std::vector<std::pair<std::string, Handle>>& entries) {
  for (const auto& e : entries) {
    if (e.first == ".gpuz-private.json") return &e;
  }
  return nullptr;
}

}  // namespace gpuz::cache::nfs
