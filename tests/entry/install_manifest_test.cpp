/*
 * Checks how a rendered manifest becomes the installed one, first on values in memory and then on
 * real files. The early tests feed option lists, manifests and old file texts straight to the
 * parsing, merging and lost-key functions, and compare the results as short strings or field by
 * field. The later ones drive install_manifest, which ties those steps together, inside a
 * temporary folder: a rendered file and sometimes a current manifest are written first, then the
 * report, the notes and the files left on disk are read back. The integer passed last to
 * install_manifest shows up in the archive name of a reset, so a second reset in one folder needs
 * a new number to succeed.
 */
#include "entry/install_manifest.hpp"

#include "base/files.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace gpuz;
namespace fs = std::filesystem;
using json::Value;

namespace {

// A text that does not parse records a failure with the parser's message but does not stop the
// test: the caller goes on with a default Manifest, so later mismatches may only be echoes of the
// first failure.
Manifest parse_manifest(std::string_view text) {
  auto m = manifest_from_text(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().message);
  return m ? *m : Manifest{};
}

// With no budget given the field stays unset, which is not the same as a budget of zero: hosts()
// prints an "@" part only for a budget that is set.
CacheDisk disk(std::string host, std::optional<double> budget = std::nullopt) {
  CacheDisk d;
  d.hostPath = std::move(host);
  d.budgetGb = budget;
  return d;
}

// Flattens the list into one string, so that a single comparison covers the paths, the budgets and
// the order. Each disk ends with a space, the last one too: /a with a budget of 50 followed by a
// plain /b gives "/a@50 /b ".
std::string hosts(const std::vector<CacheDisk>& disks) {
  std::string out;
  for (const auto& d : disks) out += d.hostPath + (d.budgetGb ? fmt::format("@{}", *d.budgetGb) : "") + " ";
  return out;
}

}  // namespace

TEST(InstallManifestOptions, ParsesTheThreeOptionsAndRefusesAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome;
  };
  // Turns either outcome into one string. A missing --from shows as "-", and the brackets around
  // each key make stray spaces visible, as in "[B ]".
  auto describe = [](const WorkerResult<InstallManifestOptions>& r) -> std::string {
    if (!r) return r.error().message();
    std::string envs;
    for (const auto& e : r->own_env) envs += "[" + e + "]";
    return fmt::format("from={} env={} reset={}", r->from.value_or("-"), envs, r->reset);
  };
  // The last use of an option wins, and an option at the end with no value clears what an earlier
  // one set: "--from a --from" leaves no file. An option that takes a value takes the next word
  // whatever it is, so "--from --reset" names a file called --reset and asks for no reset. Empty
  // pieces of an --own-env list are dropped, but spaces are kept. The "--from=file" form is
  // refused.
  std::vector<Case> cases = {
      {{"--from", "r.json"}, "from=r.json env= reset=false"},
      {{"--from", "a", "--from", "b", "--reset"}, "from=b env= reset=true"},
      {{"--from", "a", "--from"}, "from=- env= reset=false"},
      {{"--own-env", "A,,B ,C", "--from", "x"}, "from=x env=[A][B ][C] reset=false"},
      {{"--own-env", "A", "--own-env"}, "from=- env= reset=false"},
      {{"--from", "--reset"}, "from=--reset env= reset=false"},
      {{"--from", "r.json", "stray"},
       "config: unknown install-manifest option 'stray' (expected: --from <file> [--own-env K1,K2] [--reset])"},
      {{"--from=r.json"},
       "config: unknown install-manifest option '--from=r.json' (expected: --from <file> [--own-env K1,K2] [--reset])"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_install_manifest_options(c.args)), c.outcome);
}

TEST(InstallManifestMerge, TakesEachFieldFromWhereTheRuleSays) {
  Manifest current = parse_manifest(R"({
    "image":"old-img","containerName":"keep-name","mode":"worker","cluster":"old","networkMode":"bridge",
    "gpus":[1],"restartPolicy":"always","dataRoot":"/old","ports":{"1":1},"secretsRef":{"s":"old"},
    "env":{"A":"1","B":"2","C":"3"},"ledBinary":"/led","externalRental":true,
    "peerServe":{"maxSessions":9},"eviction":{"allowUnmanaged":true},"sharedOriginInventory":false,
    "sharedOrigin":{"kind":"path","hostPath":"/o"}})");
  // gpus, containerName and externalRental contradict the current manifest on purpose: only a
  // differing rendered value can show that the current one was kept.
  Manifest rendered = parse_manifest(R"({
    "image":"new-img","containerName":"new-name","cluster":"new","networkMode":"host","dataRoot":"/new",
    "ports":{"2":2},"secretsRef":{"t":"new"},"env":{"B":"9"},"gpus":"all","externalRental":false})");
  // The third argument lists the env keys that belong to the renderer. A is listed but no longer
  // rendered, so it goes; B takes the rendered 9; C is not listed, so the current 3 stays.
  Manifest m = merge_installed_manifest(current, rendered, {"A", "B"});
  EXPECT_EQ(m.image, "new-img");
  EXPECT_EQ(m.cluster, "new");
  EXPECT_EQ(m.networkMode, "host");
  EXPECT_EQ(m.dataRoot, "/new");
  // Maps such as ports and secretsRef are replaced whole, not joined: port 1 and secret s are gone
  // afterwards.
  EXPECT_EQ(m.ports, rendered.ports);
  EXPECT_EQ(m.secretsRef, rendered.secretsRef);
  EXPECT_EQ(m.containerName, "keep-name");
  EXPECT_EQ(m.gpus, current.gpus);
  EXPECT_EQ(m.restartPolicy, "always");
  EXPECT_EQ(m.ledBinary, current.ledBinary);
  EXPECT_EQ(m.peerServe, current.peerServe);
  EXPECT_EQ(m.eviction, current.eviction);
  EXPECT_TRUE(m.externalRental);
  EXPECT_FALSE(m.sharedOriginInventory);
  EXPECT_EQ(m.sharedOrigin, current.sharedOrigin);
  EXPECT_EQ(json::map_value(m.env).dump(), R"({"B":"9","C":"3"})");
}

TEST(InstallManifestMerge, CacheDisksChangeOnlyThroughTheFirstRenderedDisk) {
  struct Case {
    std::vector<CacheDisk> current, rendered;
    std::string merged;
  };
  // In the first row the first rendered disk has the path of a current one, so its budget of 50 is
  // taken over, while /c, second in the rendered list, is ignored. In the second row /c comes
  // first but matches no current disk, and nothing is added. With no current disks, only the first
  // rendered one is installed, and an empty rendered list removes nothing.
  std::vector<Case> cases = {
      {{disk("/a"), disk("/b")}, {disk("/a", 50), disk("/c")}, "/a@50 /b "},
      {{disk("/a"), disk("/b")}, {disk("/c")}, "/a /b "},
      {{}, {disk("/c"), disk("/d")}, "/c "},
      {{disk("/a")}, {}, "/a "},
  };
  for (const auto& c : cases) {
    Manifest current, rendered;
    current.cacheDisks = c.current;
    rendered.cacheDisks = c.rendered;
    EXPECT_EQ(hosts(merge_installed_manifest(current, rendered, {}).cacheDisks), c.merged);
  }
}

TEST(InstallManifestMerge, ProxyNameAndPortFromTheRenderedTimeoutAndEnvKept) {
  ProxyContainer cur;
  cur.containerName = "old-proxy";
  cur.listenPort = 8000;
  cur.drainTimeoutSecs = 300;
  cur.env = {{"X", "1"}};
  ProxyContainer ren;
  ren.containerName = "new-proxy";
  ren.listenPort = 9000;
  ren.drainTimeoutSecs = 900;
  Manifest current, rendered;
  current.proxy = cur;
  rendered.proxy = ren;
  auto both = merge_installed_manifest(current, rendered, {}).proxy;
  // Stops the test here if the proxy is missing, since the lines below dereference it.
  ASSERT_TRUE(both);
  EXPECT_EQ(both->containerName, "new-proxy");
  EXPECT_EQ(both->listenPort, 9000);
  EXPECT_EQ(both->drainTimeoutSecs, 300u);
  EXPECT_EQ(both->env, cur.env);
  // A rendered manifest without a proxy removes the current one; its kept timeout and env do not
  // hold it in place.
  rendered.proxy.reset();
  EXPECT_FALSE(merge_installed_manifest(current, rendered, {}).proxy);
  current.proxy.reset();
  // With no current proxy there is nothing to keep, so the rendered one is taken whole, its
  // timeout of 900 included.
  rendered.proxy = ren;
  EXPECT_EQ(merge_installed_manifest(current, rendered, {}).proxy, ren);
}

TEST(InstallManifestReset, LostListNamesWhatTheFreshManifestDropsSorted) {
  Manifest rendered = parse_manifest(R"({"image":"","dataRoot":"/d","env":{"A":"1"},"secretsRef":{"k":"v"},
    "cacheDisks":[{"hostPath":"/one"}],"cluster":"other"})");
  struct Case {
    std::string name;
    std::string old;
    std::vector<std::string> lost;
  };
  // Keys under env and secretsRef are reported one by one, as "env.D", and a null in the old file
  // is no loss. A cache disk is named by its index in the old list, with "?" where it has no
  // hostPath. A changed cluster or dataRoot is not reported, because the fresh manifest has a
  // value of its own for it, whereas eviction is compared by value. Text that parses but is not an
  // object gives the same single entry as text that does not parse.
  std::vector<Case> cases = {
      {"led binary and env",
       R"({"image":"","dataRoot":"/d","ledBinary":"/bin/led","env":{"A":"1","D":"4"},"proxy":null,"sharedOrigin":null})",
       {"env.D", "ledBinary"}},
      {"cache disks beyond the fresh list",
       R"({"cacheDisks":[{"hostPath":"/one"},{"hostPath":"/two"},{"label":"no host"},7]})",
       {"cacheDisks[1] (/two)", "cacheDisks[2] (?)", "cacheDisks[3] (?)"}},
      {"tracked keys present are not compared", R"({"cluster":"mine","image":"x","dataRoot":"/elsewhere"})", {}},
      {"untracked keys are compared whole",
       R"({"eviction":{"allowUnmanaged":true},"peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4}})",
       {"eviction"}},
      {"keys the fresh manifest lacks", R"({"legacyKey":1,"secretsRef":{"k":"v","old":"x"}})", {"legacyKey", "secretsRef.old"}},
      {"not JSON", "{oops", {"(the previous file is not valid JSON \u2014 read the archive by hand)"}},
      {"not an object", "[1]", {"(the previous file is not valid JSON \u2014 read the archive by hand)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lost_after_reset(c.old, rendered), c.lost) << c.name;
}

TEST(InstallManifestRun, MergesIntoTheCurrentFileOrWritesTheRenderedOne) {
  test::TempDir dir;
  auto manifest = dir.path / "manifest.json";
  auto rendered = dir.path / "rendered.json";
  ASSERT_TRUE(write_file_atomic(rendered, R"({"image":"","dataRoot":"/d","env":{"B":"9"}})", 0644));
  InstallManifestOptions opts;
  opts.from = rendered.string();
  opts.own_env = {"A"};

  // No manifest exists yet, so the rendered one is written as it is and the report says merged is
  // false.
  auto first = install_manifest(opts, manifest, 100);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->report["merged"], false);
  EXPECT_EQ(first->report["manifest"]["dataRoot"], "/d");
  EXPECT_TRUE(first->notes.empty());

  // Stands for changes made on the node after the first install: the rendered B is removed, and A,
  // C and ledBinary are added. The second install must bring B back, drop A because own_env lists
  // it, and keep the other two.
  auto patched = load_node_manifest(manifest);
  patched->env = {{"A", "1"}, {"C", "3"}};
  patched->ledBinary = "/led";
  ASSERT_TRUE(persist_node_manifest(*patched, manifest));
  auto second = install_manifest(opts, manifest, 101);
  ASSERT_TRUE(second);
  // The 36 characters are exactly the length of the expected prefix, so this pins the order of the
  // report's keys without spelling out the manifest.
  EXPECT_EQ(second->report.dump().substr(0, 36), R"({"ok":true,"merged":true,"manifest":)");
  auto merged = load_node_manifest(manifest);
  EXPECT_EQ(json::map_value(merged->env).dump(), R"({"B":"9","C":"3"})");
  EXPECT_EQ(merged->ledBinary, "/led");
  struct stat st {};
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  // The rendered file was written with mode 0644, yet the installed manifest must be readable by
  // its owner alone. The mask strips the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An unreadable current manifest is never overwritten by a merge.
  ASSERT_TRUE(write_file_atomic(manifest, "{broken", 0600));
  auto refused = install_manifest(opts, manifest, 102);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("config: existing manifest is unreadable at {} (key must be a string at line 1 column 2); "
                        "fix or remove it before reinstalling",
                        manifest.string()));
  EXPECT_EQ(*read_file(manifest), "{broken");
}

TEST(InstallManifestRun, RefusesBadInputBeforeTouchingTheManifest) {
  test::TempDir dir;
  auto manifest = dir.path / "manifest.json";
  auto rendered = dir.path / "rendered.json";
  InstallManifestOptions opts;
  EXPECT_EQ(install_manifest(opts, manifest, 1).error().message(),
            "config: install-manifest needs --from <rendered manifest>");
  // The path is set before the file exists, so this call meets the missing file and the next one
  // its content.
  opts.from = rendered.string();
  EXPECT_EQ(install_manifest(opts, manifest, 1).error().message(),
            fmt::format("config: cannot read the rendered manifest {}: No such file or directory", rendered.string()));
  ASSERT_TRUE(write_file_atomic(rendered, R"({"image":"app","mode":"controller","dataRoot":"/d"})", 0644));
  EXPECT_EQ(install_manifest(opts, manifest, 1).error().message(),
            "config: a controller manifest declares its proxy container (manifest.proxy)");
  // One check at the end covers the three refusals above, since none of them may have created the
  // file.
  EXPECT_FALSE(fs::exists(manifest));
}

// A data root that is not an absolute path is refused, by merge and by reset alike,
// and the current manifest stays as it was.
TEST(InstallManifestRun, RefusesARelativeDataRoot) {
  struct Row {
    const char* data_root;
    bool taken;
  };
  // Leading spaces do not hide a relative path, and "~" is not expanded, so it counts as relative.
  // The last row is accepted and read back with its spaces still in place.
  const Row rows[] = {{"srv/gpuz", false}, {"./data", false}, {"../data", false}, {" data", false},
                      {"~/data", false},   {"/srv/gpuz", true}, {" /srv/gpuz ", true}};
  for (bool reset : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.data_root) + (reset ? " --reset" : ""));
      // Each row gets a folder of its own: the number 42 is the same throughout, so in a shared
      // folder the archive of one accepted reset would block the next.
      test::TempDir dir;
      auto manifest = dir.path / "manifest.json";
      auto rendered = dir.path / "rendered.json";
      const std::string current = R"({"image":"","dataRoot":"/old"})";
      ASSERT_TRUE(write_file_atomic(manifest, current, 0600));
      ASSERT_TRUE(write_file_atomic(
          rendered, nlohmann::json({{"image", ""}, {"dataRoot", row.data_root}}).dump(), 0644));
      InstallManifestOptions opts;
      opts.from = rendered.string();
      opts.reset = reset;
      auto r = install_manifest(opts, manifest, 42);
      if (row.taken) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(load_node_manifest(manifest)->dataRoot, row.data_root);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                fmt::format("config: manifest.dataRoot \"{}\" is a relative path; give the node's data folder as an "
                            "absolute path, such as /srv/gpu-zorvane",
                            row.data_root));
      EXPECT_EQ(*read_file(manifest), current);
      // The refusal has to come before the old manifest is archived, or a failed reset would leave
      // the node without its file.
      EXPECT_FALSE(fs::exists(dir.path / "manifest.json.before-reset.42"));
    }
  }
}

TEST(InstallManifestRun, ResetArchivesTheOldFileAndRefusesASecondResetInTheSameSecond) {
  test::TempDir dir;
  auto manifest = dir.path / "manifest.json";
  auto rendered = dir.path / "rendered.json";
  ASSERT_TRUE(write_file_atomic(rendered, R"({"image":"","dataRoot":"/fresh"})", 0644));
  InstallManifestOptions opts;
  opts.from = rendered.string();
  opts.reset = true;

  // A reset with nothing to replace succeeds: the archive is null in the report, and the notes say
  // that nothing is lost.
  auto none = install_manifest(opts, manifest, 500);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->report["archive"].is_null());
  EXPECT_EQ(none->notes, (std::vector<std::string>{"[worker] no previous manifest; the fresh one is written",
                                                   "[worker] nothing from the previous manifest is lost"}));

  const std::string old_text = R"({"image":"","dataRoot":"/old","ledBinary":"/bin/led","env":{"D":"x"}})";
  ASSERT_TRUE(write_file_atomic(manifest, old_text, 0600));
  auto first = install_manifest(opts, manifest, 1000);
  ASSERT_TRUE(first) << first.error().message();
  auto archive = dir.path / "manifest.json.before-reset.1000";
  // Compares the whole text, so key order counts too. The doubled braces are fmt's escape for
  // single ones.
  EXPECT_EQ(first->report.dump(),
            fmt::format(R"({{"ok":true,"reset":true,"archive":"{}","lost":["env.D","ledBinary"],"manifest":{}}})",
                        archive.string(), manifest_public_view(*load_node_manifest(rendered)).dump()));
  EXPECT_EQ(first->notes,
            (std::vector<std::string>{
                fmt::format("[worker] previous manifest archived at {}", archive.string()),
                "[worker] NOT carried over (recover them from the archive, then set them again from the UI): env.D, "
                "ledBinary"}));
  EXPECT_EQ(*read_file(archive), old_text);
  EXPECT_EQ(load_node_manifest(manifest)->dataRoot, "/fresh");

  // The same second again: the archive name is taken; nothing changes.
  auto before = *read_file(manifest);
  // The number 1000 gives the same archive name as before, and refusing it protects the first
  // archive from being overwritten.
  auto second = install_manifest(opts, manifest, 1000);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), fmt::format("config: archive already exists: {}", archive.string()));
  EXPECT_EQ(*read_file(manifest), before);
  EXPECT_EQ(*read_file(archive), old_text);

  // A file that is not JSON is archived all the same.
  ASSERT_TRUE(write_file_atomic(manifest, "not json", 0600));
  auto garbled = install_manifest(opts, manifest, 1001);
  ASSERT_TRUE(garbled);
  // The raw string needs the delimiter x because the expected text itself contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(garbled->report["lost"].dump(), R"x(["(the previous file is not valid JSON — read the archive by hand)"])x");
  EXPECT_EQ(*read_file(dir.path / "manifest.json.before-reset.1001"), "not json");
}

TEST(InstallManifestRun, AFailedResetWritePutsTheOldManifestBack) {
  test::TempDir dir;
  auto manifest = dir.path / "manifest.json";
  auto rendered = dir.path / "rendered.json";
  ASSERT_TRUE(write_file_atomic(rendered, R"({"image":"","dataRoot":"/fresh"})", 0644));
  ASSERT_TRUE(write_file_atomic(manifest, R"({"image":"","dataRoot":"/old"})", 0600));
  InstallManifestOptions opts;
  opts.from = rendered.string();
  opts.reset = true;
  // The next write's temporary name is taken, so the write of the fresh manifest fails.
  fs::create_directory(manifest_temp_path(manifest, next_manifest_write_sequence()));
  // No other manifest write may come between taking the sequence number above and this call, or
  // the blocked temporary name would not be the one used here.
  auto r = install_manifest(opts, manifest, 7);
  ASSERT_FALSE(r);
  // rfind with start position 0 tests for a prefix only; the rest of the message is the cause of
  // the failed write, which is left open.
  EXPECT_EQ(r.error().message().rfind(fmt::format("config: cannot persist manifest at {}: ", manifest.string()), 0), 0u)
      << r.error().message();
  EXPECT_EQ(load_node_manifest(manifest)->dataRoot, "/old");
  // The archive name must be free again, so the same reset can be retried with the same number.
  EXPECT_FALSE(fs::exists(dir.path / "manifest.json.before-reset.7"));
}
