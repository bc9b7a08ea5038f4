#include "cache/origin/nfs/walk.hpp"

#include "base/saturating.hpp"
#include "cache/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace gpuz::cache::nfs {

namespace {

constexpr std::uint32_t kDirCount = 65536;
constexpr std::uint32_t kMaxCount = 32768;
constexpr std::uint32_t kMaxDepth = 16;
constexpr std::uint32_t kMaxHops = 8;
// A 32 KiB page cannot hold more entries than this (each takes at least 24 bytes).
constexpr std::size_t kMaxPageEntries = kMaxCount / 24 + 1;

std::string join_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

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

}  // namespace

awaitable<Result<OriginDirPage, std::string>> nfs_readdirplus_page(OriginSession& s, const Handle& dir,
                                                                   std::uint64_t cookie, const std::string& verifier) {
  auto raw = co_await rpc_deadline(s, "readdirplus", kNfsReaddirplus,
                                   encode_readdirplus(dir, cookie, verifier, kDirCount, kMaxCount), kMaxCount + 4096);
  if (!raw) co_return Err(std::move(raw).error());
  ReaddirplusReply reply;
  try {
    reply = decode_readdirplus(raw.value(), kMaxPageEntries);
  } catch (const XdrError& e) {
    co_return Err(fmt::format("nfs origin readdirplus: reply cannot be decoded: {}", e.what()));
  }
  if (reply.status != NFS3_OK) co_return Err(fmt::format("nfs origin readdir: {}", nfsstat3_name(reply.status)));
  OriginDirPage page;
  page.cookie = reply.entries.empty() ? cookie : reply.entries.back().cookie;
  page.verifier = std::move(reply.verifier);
  page.eof = reply.eof;
  for (auto& e : reply.entries) {
    if (e.name == "." || e.name == "..") continue;
    OriginDirEntry out;
    out.name = lossy_utf8(e.name);
    out.handle = std::move(e.handle);
    if (e.attributes) {
      out.kind = e.attributes->type;
      out.size = e.attributes->size;
    } else {
      out.attributes_known = false;
    }
    page.entries.push_back(std::move(out));
  }
  co_return page;
}

awaitable<Result<std::vector<OriginDirEntry>, std::string>> read_origin_dir(OriginSession& s, const Handle& dir) {
  std::uint64_t cookie = 0;
  std::string verifier(8, '\0');
  std::vector<OriginDirEntry> out;
  for (;;) {
    auto page = co_await nfs_readdirplus_page(s, dir, cookie, verifier);
    if (!page) co_return Err(std::move(page).error());
    auto& p = page.value();
    const bool had_entries = !p.entries.empty();
    std::move(p.entries.begin(), p.entries.end(), std::back_inserter(out));
    if (out.size() > kMaxListingEntries) {
      co_return Err(fmt::format("nfs origin readdir: directory holds more than {} entries", kMaxListingEntries));
    }
    if (p.eof) break;
    if (!had_entries && p.cookie == cookie) co_return Err(std::string("nfs origin readdir: server made no progress"));
    cookie = p.cookie;
    verifier = std::move(p.verifier);
  }
  // An entry without attributes is not taken for an empty file: its real type
  // and size are asked, so a copy of the repository never stages a truncated file.
  for (auto& e : out) {
    if (e.attributes_known || !e.handle) continue;
    auto attr = co_await nfs_getattr(s, *e.handle);
    if (!attr) co_return Err(std::move(attr).error());
    if (attr->status != NFS3_OK) co_return Err(fmt::format("nfs origin getattr: {}", nfsstat3_name(attr->status)));
    e.kind = attr->attributes.type;
    e.size = attr->attributes.size;
    e.attributes_known = true;
  }
  co_return out;
}

awaitable<Result<std::string, std::string>> read_origin_small_file(OriginSession& s, const Handle& fh,
                                                                   std::uint32_t count) {
  auto r = co_await nfs_read(s, fh, 0, count);
  if (!r) co_return Err(std::move(r).error());
  if (r->status != NFS3_OK) co_return Err(fmt::format("nfs origin read: {}", nfsstat3_name(r->status)));
  co_return std::move(r->data);
}

awaitable<Result<std::optional<std::string>, std::string>> resolve_origin_revision(OriginSession& s,
                                                                                   const Handle& repo_dir) {
  using Out = std::optional<std::string>;
  auto refs = co_await lookup_origin_dir(s, repo_dir, "refs");
  if (!refs) co_return Err(std::move(refs).error());
  if (!refs.value()) co_return Out{};
  auto entries = co_await read_origin_dir(s, *refs.value());
  if (!entries) co_return Err(std::move(entries).error());
  auto& list = entries.value();
  if (list.empty()) co_return Out{};
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string chosen = list.front().name;
  for (const auto& e : list) {
    if (e.name == "main") chosen = "main";
  }
  auto ref = co_await nfs_lookup(s, *refs.value(), chosen);
  if (!ref) co_return Err(std::move(ref).error());
  if (!ref.value()) co_return Out{};
  auto bytes = co_await read_origin_small_file(s, ref.value()->handle, 4096);
  if (!bytes) co_return Err(std::move(bytes).error());
  std::string text = lossy_utf8(bytes.value());
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && is_space(text[lead])) ++lead;
  text.erase(0, lead);
  if (!is_valid_revision(text)) co_return Out{};
  co_return Out(std::move(text));
}

awaitable<Result<void, std::string>> walk_origin_snapshot(OriginSession& s, std::vector<Handle> ancestors,
                                                          std::string prefix, SnapshotFiles& out,
                                                          std::uint32_t depth) {
  if (depth > kMaxDepth) co_return Err(std::string("nfs origin: snapshot tree too deep"));
  if (ancestors.empty()) co_return Err(std::string("nfs origin: empty snapshot walk stack"));
  const Handle dir = ancestors.back();
  auto entries = co_await read_origin_dir(s, dir);
  if (!entries) co_return Err(std::move(entries).error());
  for (auto& e : entries.value()) {
    std::string path = join_path(prefix, e.name);
    if (e.kind == NF3DIR) {
      if (!e.handle) continue;
      auto below = ancestors;
      below.push_back(*e.handle);
      auto r = co_await walk_origin_snapshot(s, std::move(below), path, out, depth + 1);
      if (!r) co_return r;
    } else if (e.kind == NF3REG) {
      out.emplace_back(std::move(path), e.size);
    } else if (e.kind == NF3LNK) {
      std::vector<std::string> components{e.name};
      auto r = co_await walk_origin_entry(s, ancestors, dir, std::move(components), 0);
      if (!r) co_return Err(std::move(r).error());
      if (r.value() && r.value()->attributes && r.value()->attributes->type == NF3REG) {
        out.emplace_back(std::move(path), r.value()->attributes->size);
      }
    }
  }
  co_return Result<void, std::string>{};
}

awaitable<Result<std::optional<LookupFound>, std::string>> walk_origin_entry(OriginSession& s,
                                                                             std::vector<Handle> ancestors,
                                                                             Handle dir,
                                                                             std::vector<std::string> components,
                                                                             std::uint32_t hops) {
  using Out = std::optional<LookupFound>;
  if (hops > kMaxHops) co_return Err(std::string("nfs origin: symlink chain too deep"));
  if (ancestors.empty() || ancestors.back() != dir) ancestors.push_back(dir);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& c = components[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (ancestors.size() <= 1) co_return Err(std::string("nfs origin: symlink escapes the repository"));
      ancestors.pop_back();
      continue;
    }
    if (ancestors.empty()) co_return Err(std::string("nfs origin: empty walk stack"));
    auto found = co_await nfs_lookup(s, ancestors.back(), c);
    if (!found) co_return Err(std::move(found).error());
    if (!found.value()) co_return Out{};
    LookupFound f = std::move(*found.value());
    if (!f.attributes) {
      auto attr = co_await nfs_getattr(s, f.handle);
      if (!attr) co_return Err(std::move(attr).error());
      if (attr->status != NFS3_OK) co_return Err(fmt::format("nfs origin getattr: {}", nfsstat3_name(attr->status)));
      f.attributes = attr->attributes;
    }
    if (f.attributes->type == NF3DIR) {
      ancestors.push_back(std::move(f.handle));
      continue;
    }
    if (f.attributes->type == NF3LNK) {
      auto link = co_await nfs_readlink(s, f.handle);
      if (!link) co_return Err(std::move(link).error());
      if (link->status != NFS3_OK) co_return Err(fmt::format("nfs origin readlink: {}", nfsstat3_name(link->status)));
      std::string target = lossy_utf8(link->target);
      if (target.starts_with('/')) co_return Err(std::string("nfs origin: absolute symlink target refused"));
      auto next = split_target(target);
      next.insert(next.end(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1, components.end());
      if (ancestors.empty()) co_return Err(std::string("nfs origin: empty walk stack"));
      Handle here = ancestors.back();
      co_return co_await walk_origin_entry(s, ancestors, std::move(here), std::move(next), hops + 1);
    }
    if (i + 1 < components.size()) co_return Out{};
    co_return Out(std::move(f));
  }
  co_return Out{};
}

awaitable<Result<void, std::string>> walk_origin_repo(OriginSession& s, Handle dir, std::string prefix,
                                                      OriginRepoTree& tree, std::uint32_t depth) {
  if (depth > kMaxDepth) co_return Err(std::string("nfs origin: repo tree too deep"));
  auto entries = co_await read_origin_dir(s, dir);
  if (!entries) co_return Err(std::move(entries).error());
  for (auto& e : entries.value()) {
    std::string path = join_path(prefix, e.name);
    if (e.kind == NF3REG) {
      if (!e.handle) co_return Err(std::string("nfs origin: server returned no file handle"));
      tree.files.push_back({std::move(path), std::move(*e.handle), e.size});
    } else if (e.kind == NF3DIR) {
      if (!e.handle) co_return Err(std::string("nfs origin: server returned no dir handle"));
      tree.dirs.push_back(path);
      auto r = co_await walk_origin_repo(s, std::move(*e.handle), path, tree, depth + 1);
      if (!r) co_return r;
    } else if (e.kind == NF3LNK) {
      if (!e.handle) co_return Err(std::string("nfs origin: server returned no link handle"));
      auto link = co_await nfs_readlink(s, *e.handle);
      if (!link) co_return Err(std::move(link).error());
      if (link->status != NFS3_OK) co_return Err(fmt::format("nfs origin readlink: {}", nfsstat3_name(link->status)));
      tree.links.push_back({std::move(path), lossy_utf8(link->target)});
    }
  }
  co_return Result<void, std::string>{};
}

awaitable<Result<std::uint64_t, std::string>> walk_origin_tree(OriginSession& s, Handle dir, std::uint32_t depth) {
  if (depth > kMaxDepth) co_return std::uint64_t{0};
  auto entries = co_await read_origin_dir(s, dir);
  if (!entries) co_return Err(std::move(entries).error());
  std::uint64_t total = 0;
  for (auto& e : entries.value()) {
    if (e.kind == NF3DIR) {
      if (!e.handle) continue;
      auto below = co_await walk_origin_tree(s, std::move(*e.handle), depth + 1);
      if (!below) co_return below;
      total = saturating_add(total, below.value());
    } else {
      total = saturating_add(total, e.size);
    }
  }
  co_return total;
}

const std::pair<std::string, Handle>* find_private_metadata_entry(
    const std::vector<std::pair<std::string, Handle>>& entries) {
  for (const auto& e : entries) {
    if (e.first == ".gpuz-private.json") return &e;
  }
  return nullptr;
}

}  // namespace gpuz::cache::nfs
