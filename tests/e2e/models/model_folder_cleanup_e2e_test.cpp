// Deleting a probed unit seen from the test controller: the controller echoes the
// probe reply of a hub cache holding one repository with two GGUF quantisations
// and deletes one of them; exactly that group's snapshot entries and the blobs
// only it used go, and the same deletion again lists the unit as already absent.
#include "import/probe.hpp"
#include "import/records.hpp"
#include "node/manifest.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every entry below `root` without following links: a link's text or "file"/"dir".
std::map<std::string, std::string> entries_below(const fs::path& root) {
  // Paths relative to `root` are the keys, so two listings of the same tree compare with `==` and
  // any added, removed or retargeted entry shows up. File contents are not part of the comparison.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = fs::symlink_status(it->path());
    std::string kind = fs::is_symlink(st) ? "-> " + fs::read_symlink(it->path()).string()
                                          : (fs::is_directory(st) ? "dir" : "file");
    out[it->path().lexically_relative(root).string()] = kind;
  }
  return out;
}

}  // namespace

TEST(ModelFolderCleanupDaemon, DeletesOneGgufUnitAndThenFindsItAbsent) {
  const std::string rev = "76543210fedcba9876543210fedcba9876543210";
  // Resolving links in the temporary path up front means that every path built from `root`,
  // including the one sent to the daemon, is already in its resolved form.
  const std::string root = fs::canonical(test::make_temp_dir()).string();
  const fs::path cache = fs::path(root) / "cache";
  fs::create_directories(cache / "hub");
  const fs::path hf = fs::path(root) / "operator-hf";
  // All five contents differ, so each file has a blob of its own and deleting the two Q8_0 parts
  // must free exactly two blobs.
  const fs::path repo = test::make_hub_repo(hf / "hub", "org/gguf", rev,
                                            {{"config.json", "{}"},
                                             {"tokenizer.json", "{\"t\":1}"},
                                             {"m-Q4_0.gguf", "four bit weights"},
                                             {"q8/m-Q8_0-00001-of-00002.gguf", "eight bit, first half"},
                                             {"q8/m-Q8_0-00002-of-00002.gguf", "eight bit, second half"}});
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  const fs::path manifest_path = fs::path(root) / "manifest.json";
  auto manifest = read_node_manifest(manifest_path);
  ASSERT_TRUE(manifest);
  // The probe runs inside the test process, before any daemon exists; its reply is what the
  // controller later sends back as `expected`.
  auto probe = import::probe_model_folder(hf.string(), *manifest, manifest_path, import::never_cancelled());
  ASSERT_TRUE(probe) << probe.error().display();
  // Dumping and parsing again turns the reply into this test's ordered type with the key order of
  // the dump kept.
  const Json expected = Json::parse(import::to_json(probe->response).dump());
  std::string q8;
  // The unit is found by its label, so the test does not depend on how ids are formed. No match
  // leaves `q8` empty, and the check below stops before a deletion with an empty id is sent.
  for (const auto& u : expected["units"]) {
    if (u["label"] == "Q8_0") q8 = u["id"];
  }
  ASSERT_FALSE(q8.empty());
  // Both commands carry this same payload, so the second one still describes the folder as it was
  // before the deletion.
  const Json payload{{"path", hf.string()}, {"expected", expected}, {"selectedUnitIds", Json::array({q8})}};
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 120}}; };
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                             test::command_step("cmd:delete_model_folder_units", "delete", payload),
                             await("delete"),
                             test::command_step("cmd:delete_model_folder_units", "again", payload),
                             await("again"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);

  // What must stay: everything but the Q8 group's entries, their folder and blobs.
  auto kept = entries_below(hf);
  // `erase` returns the number of keys removed, so requiring 1 proves the entry was there
  // beforehand. A misspelt path would otherwise leave `kept` unchanged and only show up later as a
  // confusing difference. The "q8" folder is listed too, as it holds nothing but the two parts.
  for (const char* rel : {"q8", "q8/m-Q8_0-00001-of-00002.gguf", "q8/m-Q8_0-00002-of-00002.gguf"}) {
    ASSERT_EQ(kept.erase((repo / "snapshots" / rev / rel).lexically_relative(hf).string()), 1u) << rel;
  }
  // Blobs are named by the SHA-256 of their content, so the names are computed from the same
  // strings the repository was built with.
  for (const char* content : {"eight bit, first half", "eight bit, second half"}) {
    ASSERT_EQ(kept.erase((repo / "blobs" / test::sha256_hex(content)).lexically_relative(hf).string()), 1u) << content;
  }

  std::unique_ptr<test::Daemon> daemon;
  // HF_HOME is unset and no other variable is passed, so the operator's folder reaches the daemon
  // through the command's `path`, not through its environment.
  test::enroll_and_run_daemon(ctl, root, "cleanup-e2e", {},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "HF_HOME"},
                              daemon);
  ASSERT_TRUE(daemon);
  // The 240 s limit matches the two awaits of the script, 120 s each.
  auto got = test::wait_for_responses(ctl, 0, 2, 240s, daemon.get());
  ASSERT_TRUE(got.contains("again")) << daemon->err() << ctl.log();

  ASSERT_EQ(got["delete"]["success"], true) << got["delete"].dump();
  EXPECT_EQ(got["delete"]["data"], (Json{{"deletedUnitIds", Json::array({q8})}, {"alreadyAbsentUnitIds", Json::array()}}));
  // Equality checks both directions: a leftover Q8 entry fails it, and so does a lost Q4 file,
  // config or ref.
  EXPECT_EQ(entries_below(hf), kept);
  ASSERT_EQ(got["again"]["success"], true) << got["again"].dump();
  // The repeat still succeeds, with the id moved from the deleted list to the absent one, and the
  // listing after it shows that nothing more was removed.
  EXPECT_EQ(got["again"]["data"], (Json{{"deletedUnitIds", Json::array()}, {"alreadyAbsentUnitIds", Json::array({q8})}}));
  EXPECT_EQ(entries_below(hf), kept);

  // The daemon is stopped before `root` is removed, so it is not running while its files
  // disappear.
  test::stop_daemon(*daemon);
  daemon.reset();
  fs::remove_all(root);
}
