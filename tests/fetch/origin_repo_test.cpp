// A whole repository fetched from a hostile NFS server (the scripted fault server
// of tests/fakes/nfs/ serving a hub): names that climb, absolute or hold NUL, and
// links that lead out are refused at once, before anything is written, and
// nothing appears outside the cache.
#include "fetch/origin_repo.hpp"

#include "cache/layout.hpp"
#include "support/co_test.hpp"
#include "support/standins/nfs_fault_server.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

namespace gpuz::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records each path below the directory, relative to it, in a sorted map, so two calls can be
// compared with ==. A symlink maps to "-> " and its raw target, while files and directories both
// map to an empty string; the comparison is therefore of names and link targets. The iterator does
// not descend through directory symlinks by default.
std::map<std::string, std::string> entries_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    out[rel] = it->is_symlink() ? "-> " + fs::read_symlink(it->path()).string() : "";
  }
  return out;
}

TEST(OriginRepoFetch, AHostileServerWritesNothingOutsideTheCache) {
  struct Row {
    const char* what;
    // A function rather than a fixed list, because the canary path is known only once the loop has
    // made its temporary directory.
    std::function<std::vector<std::string>(const fs::path& canary)> flags;
    std::string error;  // "" when the copy succeeds
  };
  // Adds one extra entry to the served tree. Rows of kind "file" leave the link target at its
  // default.
  auto extra = [](const char* kind, std::string name, std::string target = "config.json") {
    return std::vector<std::string>{"--log-calls",  "--tree", "hub", "--extra-kind", kind, "--extra-name", name,
                                    "--link-target", target};
  };
  // The first row is the control: an extra link that stays inside is accepted, so the other rows
  // fail for their name or target alone. In the NUL row the literal passes a backslash and a zero,
  // not a NUL byte, and the raw-string message expects those same characters.
  const std::vector<Row> rows = {
      {"a plain repository", [&](const fs::path&) { return extra("link", "extra", "config.json"); }, ""},
      {"a name that climbs into the canary",
       [&](const fs::path&) { return extra("file", "../../canary/escaped"); },
       R"(nfs origin readdir: entry name "../../canary/escaped" is not a single path component)"},
      {"an absolute name in the canary",
       [&](const fs::path& canary) { return extra("file", (canary / "escaped").string()); },
       "nfs origin readdir: entry name \"{canary}/escaped\" is not a single path component"},
      {"a name with NUL", [&](const fs::path&) { return extra("file", "a\\0b"); },
       R"(nfs origin readdir: entry name "a\0b" is not a single path component)"},
      {"a link to an absolute path",
       [&](const fs::path& canary) { return extra("link", "extra", (canary / "target").string()); },
       R"(nfs origin: absolute symlink target refused: "extra")"},
      {"a link above the repository", [&](const fs::path&) { return extra("link", "extra", "../../canary/target"); },
       R"(nfs origin: symlink escapes the repository: "extra")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir tmp;
    const fs::path canary = tmp.path / "canary";
    // The hub is created but the destination below it is not, so finding it absent after a refusal
    // shows that the fetch left nothing there.
    const fs::path hub = tmp.path / "cache" / "hub";
    fs::create_directories(hub);
    fs::create_directories(canary);
    std::ofstream(canary / "target") << "keep";
    const auto before = entries_below(canary);
    test::NfsFaultServer server(row.flags(canary));
    ASSERT_NE(server.port(), 0) << server.log();

    OriginRepoFetch req;
    req.origin = SharedOrigin{server.origin()};
    req.hf_repo = "org/m";
    req.destination = hub / "models--org--m";
    req.timings.mount_attempt = 5s;
    req.timings.call = 5s;
    req.timings.close = 1s;
    req.retry_delay = 10ms;
    auto r = block_on(fetch_origin_repo(req));
    // Checked before the branch, so it covers the accepted repository as well as the refused ones.
    EXPECT_EQ(entries_below(canary), before);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << cache::fmt_copy_error(r.error());
      EXPECT_EQ(fs::read_symlink(req.destination / "extra"), "config.json");
      EXPECT_TRUE(fs::is_regular_file(req.destination / "refs" / "main"));
      continue;
    }
    ASSERT_FALSE(r.ok());
    std::string want = row.error;
    // The placeholder is 8 characters long and only the absolute-name row has it. The result is
    // searched for as a substring, so the formatted error may carry other text around it.
    if (auto at = want.find("{canary}"); at != std::string::npos) want.replace(at, 8, canary.string());
    EXPECT_NE(cache::fmt_copy_error(r.error()).find(want), std::string::npos) << cache::fmt_copy_error(r.error());
    // The shape of the tree cannot change by asking again: one attempt only.
    EXPECT_EQ(server.count("MNT"), 1u) << server.log();
    // Nothing was staged or published.
    EXPECT_FALSE(fs::exists(req.destination));
    EXPECT_FALSE(fs::exists(cache::path_with_suffix(req.destination, ".staging-tmp")));
  }
}

}  // namespace
}  // namespace gpuz::fetch
