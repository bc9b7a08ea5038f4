// The model-folder probe seen from the test controller: a hub cache holding a
// safetensors repository and a GGUF repository answered with the exact reply, its
// unit ids those openssl computes, and a folder of raw weights with its slug.
#include "support/process/e2e_daemon.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/controller/openssl_unit_id.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Expectations are built on ordered_json, so the order in which keys are written here is the order
// dump() prints and the tests compare.
Json mode_yes() { return Json{{"available", true}, {"reason", nullptr}}; }
Json modes_yes() { return Json{{"link", mode_yes()}, {"move", mode_yes()}, {"copy", mode_yes()}}; }

}  // namespace

TEST(ModelFolderProbeDaemon, ProbesAHubCacheAndARawFolderFromTheController) {
  // Forty hex digits; the length matters too, because "refs/main" holds this text and its 40 bytes
  // count in the repository sizes below.
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  // Canonical from the start: the replies carry canonical paths, and every expected path is built
  // from this root, so a temp directory reached through a symlink would otherwise fail the
  // comparison.
  const std::string root = fs::canonical(test::make_temp_dir()).string();
  const fs::path cache = fs::path(root) / "cache";
  fs::create_directories(cache / "hub");
  const fs::path hf = fs::path(root) / "operator-hf";
  test::make_hub_repo(hf / "hub", "org/safe", rev, {{"config.json", "{}"}, {"model.safetensors", "0123456789"}});
  test::make_hub_repo(hf / "hub", "org/gguf", rev,
                      {{"config.json", "{}"}, {"m-Q4_0.gguf", "4444"}, {"m-Q8_0.gguf", "88888888"}});
  // The space and the capitals make the folder name differ from its slug, "raw-model-v2".
  const fs::path raw = fs::path(root) / "Raw Model-V2";
  test::write_raw_folder(raw, {{"weights/w.bin", "weights"}, {"config.json", "{}"}});
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));

  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 60}}; };
  // The first path is sent with a trailing slash, while the expected "canonicalPath" has none, so
  // the reply shows that the path was normalised. Each command is sent only after the previous one
  // is answered.
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                             test::command_step("cmd:probe_model_folder", "hub", Json{{"path", hf.string() + "/"}}),
                             await("hub"),
                             test::command_step("cmd:probe_model_folder", "raw", Json{{"path", raw.string()}}),
                             await("raw"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "probe-e2e", {},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "HF_HOME"},
                              daemon);
  ASSERT_TRUE(daemon);
  auto got = test::wait_for_responses(ctl, 0, 2, 120s, daemon.get());
  // "raw" is sent only after "hub" was answered, so its presence vouches for both replies.
  ASSERT_TRUE(got.contains("raw")) << daemon->err() << ctl.log();

  // The last field is the group key, which is the file name in lower case: "m-Q4_0.gguf" on disk
  // becomes "m-q4_0.gguf" in the hashed fields.
  const std::string q4 = test::openssl_unit_id({"gguf_quant", "org/gguf", rev, "m-q4_0.gguf"});
  const std::string q8 = test::openssl_unit_id({"gguf_quant", "org/gguf", rev, "m-q8_0.gguf"});
  // A repository unit has no group key, so its fourth field stays empty but is still passed.
  const std::string safe = test::openssl_unit_id({"repository", "org/safe", rev, ""});
  // Each quant is charged for the 2 bytes of config.json it shares, so Q4_0 is 4 + 2 = 6 bytes and
  // Q8_0 is 8 + 2 = 10, although the repository's own size counts that file once.
  auto quant = [&](const std::string& id, const std::string& label, const std::string& key, int weight) {
    return Json{{"kind", "gguf_quant"},   {"id", id},          {"label", label},           {"size_bytes", weight + 2},
                {"modes", modes_yes()},  {"hf_repo", "org/gguf"}, {"revision", rev},      {"group_key", key},
                {"weight_bytes", weight}, {"shared_bytes", 2},  {"shard_count", 1}};
  };
  // A repository's size is its directory's regular files: the blobs and "refs/main".
  const std::size_t gguf_size = 2 + 4 + 8 + rev.size();
  // With the 40-byte revision this gives 2 + 10 + 40 = 52, and 54 for the GGUF repository, so
  // "totalBytes" is 106. The safetensors unit is only 12 bytes, as units leave "refs/main" out.
  const std::size_t safe_size = 2 + 10 + rev.size();
  // The entries run org/gguf before org/safe, the reverse of the order in which the repositories
  // were made.
  const Json hub_reply{
      {"kind", "hub_cache"},
      {"canonicalPath", hf.string()},
      {"repoCount", 2},
      {"totalBytes", gguf_size + safe_size},
      {"sourceOwnership", "external"},
      {"suggestedSlug", nullptr},
      {"repositories",
       Json::array({Json{{"hfRepo", "org/gguf"}, {"revision", rev}, {"sizeBytes", gguf_size},
                         {"sourceRelativePath", "hub/models--org--gguf"}, {"unitIds", Json::array({q4, q8})},
                         {"rootFullyListed", true}, {"modes", modes_yes()}},
                    Json{{"hfRepo", "org/safe"}, {"revision", rev}, {"sizeBytes", safe_size},
                         {"sourceRelativePath", "hub/models--org--safe"}, {"unitIds", Json::array({safe})},
                         {"rootFullyListed", true}, {"modes", modes_yes()}}})},
      {"units", Json::array({quant(q4, "Q4_0", "m-q4_0.gguf", 4), quant(q8, "Q8_0", "m-q8_0.gguf", 8),
                             Json{{"kind", "repository"}, {"id", safe}, {"label", "org/safe"}, {"size_bytes", 12},
                                  {"modes", modes_yes()}, {"hf_repo", "org/safe"}, {"revision", rev}}})},
      {"modes", modes_yes()}};
  // Comparing the dumped text makes key order and array order part of the contract, along with the
  // envelope around the data.
  EXPECT_EQ(got["hub"].dump(), Json({{"requestId", "hub"}, {"success", true}, {"data", hub_reply}}).dump());

  // Nested files count: 7 bytes of weights/w.bin and 2 of config.json make 9. The unit id hashes
  // the canonical path and leaves the last two fields empty. "repositories" is empty even though
  // "repoCount" is 1.
  const Json raw_reply{{"kind", "raw_weights"},
                       {"canonicalPath", raw.string()},
                       {"repoCount", 1},
                       {"totalBytes", 9},
                       {"sourceOwnership", "external"},
                       {"suggestedSlug", "raw-model-v2"},
                       {"repositories", Json::array()},
                       {"units", Json::array({Json{{"kind", "raw_weights"},
                                                   {"id", test::openssl_unit_id({"raw_weights", raw.string(), "", ""})},
                                                   {"label", "raw-model-v2"},
                                                   {"size_bytes", 9},
                                                   {"modes", modes_yes()}}})},
                       {"modes", modes_yes()}};
  EXPECT_EQ(got["raw"]["data"].dump(), raw_reply.dump()) << got["raw"].dump();

  // The daemon is stopped and its handle released before its root is deleted, so nothing is still
  // writing there.
  test::stop_daemon(*daemon);
  daemon.reset();
  fs::remove_all(root);
}
