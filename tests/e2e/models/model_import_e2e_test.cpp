// A model-folder import seen from the test controller: the controller echoes the
// probe reply with one GGUF unit selected, the daemon copies it into its primary
// cache with "worker:activity" progress of kind "model", a "worker:models_event"
// (reason "imported") and the cleared activity, and answers "completed"; the same
// import again answers "already_present", and a peer holding a grant fetches the
// imported file from the node's model-transfer listener.
#include "base/clock.hpp"
#include "import/probe.hpp"
#include "import/records.hpp"
#include "node/manifest.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/standins/file_peer.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used on both sides: the controller hands it to the daemon in the register_ack, and the test
// makes the peer's token from it. The two must match for the listener to accept the fetch.
constexpr const char* kImportTransferSecret = "import-e2e-transfer-secret";
// The private-model test takes the next port, 18322, so the listeners of the two tests do not
// collide.
constexpr int kImportServingPort = 18321;

// Bytes that differ from one offset to the next, so a shifted or truncated copy
// shows.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  // The seed must not be zero, since a xorshift state of zero stays zero and every byte would be
  // the same. It is fixed, so each call yields the same sequence and a shorter result is a prefix
  // of a longer one.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of the 32-bit state is kept; the whole state carries over to the next
    // byte.
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace

TEST(ModelImportDaemon, CopiesAUnitAndFindsItThereAgain) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  const std::string root = fs::canonical(test::make_temp_dir()).string();
  const fs::path cache = fs::path(root) / "cache";
  fs::create_directories(cache / "hub");
  const fs::path hf = fs::path(root) / "operator-hf";
  // Larger than one copy buffer, and not a multiple of it.
  const std::string q4_content = patterned((3u << 20) + 4099);
  // An empty file beside the weights, as model folders often hold.
  test::make_hub_repo(hf / "hub", "org/gguf", rev,
                      {{"config.json", "{}"}, {"__init__.py", ""}, {"m-Q4_0.gguf", q4_content}, {"m-Q8_0.gguf", "88888888"}});
  auto node = test::node_manifest(root, cache.string());
  // Peer serving has to be in the manifest before the daemon starts, as the fetch at the end of
  // the test depends on its listener.
  node["peerServe"] = {{"enabled", true}, {"maxSessions", 2}};
  test::write_node_manifest(root, node);

  // The reply the daemon's own probe gives for this folder, as the controller
  // would hold it.
  const fs::path manifest_path = fs::path(root) / "manifest.json";
  // Read back from the file the daemon will use, so that the probe in this process works from the
  // same configuration as the daemon's.
  auto manifest = read_node_manifest(manifest_path);
  ASSERT_TRUE(manifest);
  auto probe = import::probe_model_folder(hf.string(), *manifest, manifest_path, import::never_cancelled());
  ASSERT_TRUE(probe) << probe.error().display();
  // The round trip through text turns the result into this file's ordered Json with its keys in
  // the order they were written.
  const Json expected = Json::parse(import::to_json(probe->response).dump());
  // Unit ids are hashes, so the wanted unit is found by its label.
  std::string q4;
  for (const auto& u : expected["units"]) {
    if (u["label"] == "Q4_0") q4 = u["id"];
  }
  // Without a match an empty id would go into the import, and the failure would show up far from
  // its cause.
  ASSERT_FALSE(q4.empty());
  // Both imports send the same expected reply and the same single unit; only the operation id
  // differs. That id is what ties the cleared activity to the first import further down.
  auto import_payload = [&](const std::string& id) {
    return Json{{"operationId", id}, {"path", hf.string()}, {"mode", "copy"},
                {"expected", expected}, {"selectedUnitIds", Json::array({q4})}};
  };
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 120}}; };
  // The token goes out before the first import. "again" is sent only once "first" has been
  // answered, so the second import meets a cache that already holds the published file.
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                             {{"send", {{"type", "controller:register_ack"},
                                        {"payload", {{"modelTransferToken", kImportTransferSecret}}}}}},
                             test::command_step("cmd:import_model_folder", "first", import_payload("e2e-1")),
                             await("first"),
                             test::command_step("cmd:import_model_folder", "again", import_payload("e2e-2")),
                             await("again"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "import-e2e",
                              {{"GPUZ_MODEL_TRANSFER_PORT", std::to_string(kImportServingPort)}},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "HF_HOME"},
                              daemon);
  ASSERT_TRUE(daemon);
  // The 240 s cover the two waits of 120 s that the script itself allows.
  auto got = test::wait_for_responses(ctl, 0, 2, 240s, daemon.get());
  // The script sends "again" last, so its answer implies that "first" was answered too.
  ASSERT_TRUE(got.contains("again")) << daemon->err() << ctl.log();

  ASSERT_EQ(got["first"]["success"], true) << got["first"].dump();
  const Json& first = got["first"]["data"];
  EXPECT_EQ(first["status"], "completed");
  // An assertion, not an expectation, because the next lines index the first element.
  ASSERT_EQ(first["published"].size(), 1u);
  EXPECT_EQ(first["published"][0]["outcome"], "published");
  // The escape is an em dash; the summary reads as repository, "@", revision, dash, outcome.
  EXPECT_EQ(first["summary"], "org/gguf@" + rev + " \u2014 published");
  ASSERT_EQ(got["again"]["success"], true) << got["again"].dump();
  EXPECT_EQ(got["again"]["data"]["published"][0]["outcome"], "already_present");

  // Opened through the snapshot path, the one a reader of the cache would use. If the file cannot
  // be opened, the stream stays empty and the comparison below fails.
  std::ifstream in(cache / "hub" / "models--org--gguf" / "snapshots" / rev / "m-Q4_0.gguf", std::ios::binary);
  std::stringstream copied;
  copied << in.rdbuf();
  EXPECT_EQ(copied.str(), q4_content);
  const fs::path empty_copy = cache / "hub" / "models--org--gguf" / "snapshots" / rev / "__init__.py";
  // symlink_status does not follow links, so this demands that the empty file itself be a regular
  // file in the snapshot; a link to an empty blob would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(empty_copy)));
  EXPECT_EQ(fs::file_size(empty_copy), 0u);

  // The flags record only that each frame was seen at some point in the session; the order of the
  // frames is not checked here.
  const auto frames = test::received_frames(ctl, 0);
  bool model_progress = false, cleared = false, imported = false;
  for (const auto& f : frames) {
    const Json& m = f.msg;
    // A null activity means it was cleared. The operation id is compared as well, because the
    // second import may clear an activity of its own.
    if (m["type"] == "worker:activity" && m["payload"]["activity"].is_null() && m["payload"]["operationId"] == "e2e-1") {
      cleared = true;
    } else if (m["type"] == "worker:activity" && m["payload"]["activity"].is_object()) {
      model_progress = model_progress || m["payload"]["activity"]["kind"] == "model";
    } else if (m["type"] == "worker:models_event") {
      imported = imported || m["payload"]["reason"] == "imported";
    }
  }
  EXPECT_TRUE(model_progress) << ctl.log();
  EXPECT_TRUE(imported) << ctl.log();
  EXPECT_TRUE(cleared) << ctl.log();

  // A peer granted this repository and revision fetches the imported file from the
  // node's model-transfer listener, byte for byte the operator's source file.
  const std::string worker_id =
      nlohmann::json::parse(std::ifstream(fs::path(root) / "identity" / "identity.json"))["worker_id"].get<std::string>();
  // The grant names the daemon as its source by the worker id found in its identity file, and is
  // bound to one repository and revision. It expires an hour from now: 3600000 ms.
  const nlohmann::json grant = {{"sourceNodeId", worker_id}, {"destNodeId", "node-peer"}, {"kind", "models"},
                                {"hfRepo", "org/gguf"},      {"revision", rev},
                                {"expiresAt", epoch_millis_now() + 3600000}};
  const std::string token = test::python_data_token(kImportTransferSecret, grant.dump());
  const std::string fetched = root + "/fetched.gguf";
  std::string netns;
  for (const auto& p : ctl.netns_prefix()) netns += p + " ";
  // The body goes to a file, so the status code is all that curl prints. The doubled braces are
  // fmt escapes that leave %{http_code}. The trailing "|| true" hides curl's exit status while the
  // listener is not yet accepting. The URL carries no revision; that comes from the grant.
  const std::string fetch = fmt::format(
      "{}curl -s -o {} -w %{{http_code}} -H \"Authorization: Bearer {}\" "
      "http://127.0.0.1:{}/files/models/models--org--gguf/m-Q4_0.gguf || true",
      netns, fetched, token, kImportServingPort);
  // The listener starts once the token has arrived; it may still be binding.
  std::string status;
  // Every attempt runs the whole fetch again and overwrites the file, and the last status is kept
  // for the failure message.
  EXPECT_TRUE(test::wait_until([&] { return (status = test::shell_output(fetch)) == "200"; }, 30s))
      << "last status " << status << "\n" << daemon->err();
  const fs::path source = hf / "hub" / "models--org--gguf" / "snapshots" / rev / "m-Q4_0.gguf";
  // cmp succeeds silently on equal files, so "same" is the entire output. On a difference its
  // message takes that place and appears in the failure.
  EXPECT_EQ(test::shell_output("cmp " + fetched + " " + source.string() + " 2>&1 && printf same || true"), "same");

  test::stop_daemon(*daemon);
  daemon.reset();
  fs::remove_all(root);
}

// A move of a whole hub cache consumes its repositories and its retry proves each
// one already present; a cancel during a large copy answers "stopped" once the
// import has ended with the operator's cancellation.
TEST(ModelImportDaemon, MovesAHubCacheAndCancelsALargeCopy) {
  const std::string rev = "89abcdef0123456789abcdef0123456789abcdef";
  const std::string root = fs::canonical(test::make_temp_dir()).string();
  const fs::path cache = fs::path(root) / "cache";
  fs::create_directories(cache / "hub");
  const fs::path hf = fs::path(root) / "whole-hf";
  test::make_hub_repo(hf / "hub", "org/one", rev, {{"config.json", "{}"}, {"w.safetensors", "one weights"}});
  test::make_hub_repo(hf / "hub", "org/two", rev, {{"config.json", "{}"}, {"w.safetensors", "two weights"}});
  const fs::path big = fs::path(root) / "big-hf";
  const fs::path big_repo = test::make_hub_repo(big / "hub", "org/big", rev, {{"config.json", "{}"}});
  {
    // Written straight into the snapshot in pieces of 1 MiB, which avoids holding the 1536 MiB in
    // memory. The block closes the stream, so the file is complete before the folder is probed.
    std::ofstream out(big_repo / "snapshots" / rev / "model.safetensors", std::ios::binary);
    const std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 1536; ++i) out << chunk;
  }
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  const fs::path manifest_path = fs::path(root) / "manifest.json";
  auto manifest = read_node_manifest(manifest_path);
  ASSERT_TRUE(manifest);
  // A failed probe is reported with EXPECT_TRUE, since ASSERT_TRUE returns without a value and
  // cannot be used in a lambda that returns Json.
  auto reply_for = [&](const fs::path& folder) {
    auto probe = import::probe_model_folder(folder.string(), *manifest, manifest_path, import::never_cancelled());
    EXPECT_TRUE(probe) << probe.error().display();
    return Json::parse(import::to_json(probe->response).dump());
  };
  // Selects every unit of the reply, and takes the path from the reply too, so that path and
  // expectation always agree.
  auto payload = [](const std::string& id, const Json& expected, const std::string& mode) {
    Json ids = Json::array();
    for (const auto& u : expected["units"]) ids.push_back(u["id"]);
    return Json{{"operationId", id}, {"path", expected["canonicalPath"]}, {"mode", mode},
                {"expected", expected}, {"selectedUnitIds", ids}};
  };
  // Both folders are probed before the daemon runs. The move and its retry share this reply, as
  // the folder can no longer be probed for the same contents once the move has consumed it.
  const Json whole = reply_for(hf);
  const Json large = reply_for(big);
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 180}}; };
  // The large import is deliberately not awaited before the cancel, since its answer comes only
  // when it has ended. The script instead waits for an activity frame and half a second more, so
  // that the cancel lands while the import is running. Both answers are collected afterwards, in
  // the order cancel, then large.
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                             test::command_step("cmd:import_model_folder", "move", payload("mv-1", whole, "move")),
                             await("move"),
                             test::command_step("cmd:import_model_folder", "retry", payload("mv-2", whole, "move")),
                             await("retry"),
                             test::command_step("cmd:import_model_folder", "large", payload("cp-big", large, "copy")),
                             {{"await_type", "worker:activity"}, {"count", 1}, {"timeout_s", 60}},
                             {{"sleep_s", 0.5}},
                             test::command_step("cmd:cancel_model_import", "cancel", Json{{"operationId", "cp-big"}}),
                             await("cancel"),
                             await("large"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "import-move-e2e", {},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "HF_HOME"},
                              daemon);
  ASSERT_TRUE(daemon);
  // Four answers are due: move, retry, large and cancel.
  auto got = test::wait_for_responses(ctl, 0, 4, 300s, daemon.get());
  ASSERT_TRUE(got.contains("large")) << daemon->err() << ctl.log();

  ASSERT_EQ(got["move"]["success"], true) << got["move"].dump();
  EXPECT_EQ(got["move"]["data"]["status"], "completed");
  ASSERT_EQ(got["move"]["data"]["published"].size(), 2u);
  for (const auto& p : got["move"]["data"]["published"]) EXPECT_EQ(p["outcome"], "published");
  // A move takes the repositories away from the operator's folder, whereas a copy leaves them.
  EXPECT_FALSE(fs::exists(hf / "hub" / "models--org--one"));
  EXPECT_FALSE(fs::exists(hf / "hub" / "models--org--two"));
  ASSERT_EQ(got["retry"]["success"], true) << got["retry"].dump();
  ASSERT_EQ(got["retry"]["data"]["published"].size(), 2u);
  // The sources are gone by now, so this outcome can only rest on what the cache already holds.
  for (const auto& p : got["retry"]["data"]["published"]) EXPECT_EQ(p["outcome"], "already_present");

  // "stopped" is true only if the cancel found the import named by this operation id and saw it
  // end, so it also shows that the import had not finished by itself.
  EXPECT_EQ(got["cancel"]["data"], (Json{{"operationId", "cp-big"}, {"stopped", true}})) << got["cancel"].dump();
  // The one repository of the copy reports the cancellation as its failure.
  const std::string text = got["large"]["success"] == true ? got["large"]["data"]["failed"][0]["reason"].get<std::string>()
                                                           : got["large"]["error"].get<std::string>();
  // The message is the same whether the command succeeded with a failed repository or failed as a
  // whole; the choice above picks the place to read it from.
  EXPECT_EQ(text, "Model folder import cancelled by the operator") << got["large"].dump();
  // An interrupted copy must not be visible under its final name, where a reader would take it for
  // a whole file.
  EXPECT_FALSE(fs::exists(cache / "hub" / "models--org--big" / "snapshots" / rev / "model.safetensors"));

  test::stop_daemon(*daemon);
  daemon.reset();
  fs::remove_all(root);
}

namespace {

// The root hash of a folder's weights manifest from `sha256sum`'s digests: one
// "path\nsha256\nsize\n" line set per file, by path.
std::string root_by_sha256sum(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<std::string, std::string>> sorted = files;
  // The order of the files is part of the hash. Pairs sort by name in byte order, so "__init__.py"
  // comes before "config.json", and that before "model.safetensors".
  std::sort(sorted.begin(), sorted.end());
  std::string lines;
  for (const auto& [name, content] : sorted) {
    // sha256sum prints the digest first, then the name. A SHA-256 digest is 64 hex digits, hence
    // the cut at 64.
    std::string out = test::shell_output("sha256sum " + (folder / name).string());
    // The digest is taken from the file on disk and the size from the content in memory. An empty
    // file still adds its three lines, such as "__init__.py", the digest of no bytes, and "0".
    lines += fmt::format("{}\n{}\n{}\n", name, out.substr(0, 64), content.size());
  }
  // The root is the SHA-256 of all these lines joined together, not of the files' bytes.
  return test::sha256_hex(lines);
}

}  // namespace

// A raw folder imported by copy as "gpuz/{slug}" after its content proof, served
// intact under a grant; a retry with another proof is refused; a moved folder is
// proved with the persisted root and not without it.
TEST(ModelImportDaemon, ImportsRawWeightsAsAPrivateModel) {
  const std::string root = fs::canonical(test::make_temp_dir()).string();
  const fs::path cache = fs::path(root) / "cache";
  fs::create_directories(cache / "hub");
  const fs::path raw = fs::path(root) / "my-raw-model";
  // Kept as a list because it serves twice: to write the folder, and to work out the root the
  // daemon has to arrive at.
  const std::vector<std::pair<std::string, std::string>> raw_files = {
      {"config.json", R"({"num_attention_heads": 16})"}, {"__init__.py", ""}, {"model.safetensors", patterned((2u << 20) + 333)}};
  test::write_raw_folder(raw, {raw_files.begin(), raw_files.end()});
  const fs::path moving = fs::path(root) / "moving-model";
  const std::vector<std::pair<std::string, std::string>> moving_files = {{"weights.bin", patterned(70000)}};
  test::write_raw_folder(moving, {moving_files.begin(), moving_files.end()});
  auto node = test::node_manifest(root, cache.string());
  node["peerServe"] = {{"enabled", true}, {"maxSessions", 2}};
  test::write_node_manifest(root, node);

  const fs::path manifest_path = fs::path(root) / "manifest.json";
  auto manifest = read_node_manifest(manifest_path);
  ASSERT_TRUE(manifest);
  auto reply_for = [&](const fs::path& folder) {
    auto probe = import::probe_model_folder(folder.string(), *manifest, manifest_path, import::never_cancelled());
    EXPECT_TRUE(probe) << probe.error().display();
    return Json::parse(import::to_json(probe->response).dump());
  };
  const Json raw_reply = reply_for(raw);
  // One reply serves three imports of this folder. Only the first finds the folder in place; the
  // other two are retries after the move.
  const Json moving_reply = reply_for(moving);
  const std::string slug = raw_reply["suggestedSlug"];
  const std::string moving_slug = moving_reply["suggestedSlug"];
  const std::string raw_root = root_by_sha256sum(raw, raw_files);
  // Computed before the daemon starts, as the move removes the folder and sha256sum would then
  // have nothing to read.
  const std::string moving_root = root_by_sha256sum(moving, moving_files);
  // Like the payload for hub repositories, with two additions: the slug that names the private
  // model, and an optional content proof.
  auto payload = [](const std::string& id, const Json& expected, const std::string& mode,
                    std::optional<std::string> proof) {
    Json ids = Json::array();
    for (const auto& u : expected["units"]) ids.push_back(u["id"]);
    Json p{{"operationId", id}, {"path", expected["canonicalPath"]}, {"mode", mode}, {"slug", expected["suggestedSlug"]},
           {"expected", expected}, {"selectedUnitIds", ids}};
    // With no proof the field is left out altogether; it is not sent as null.
    if (proof) p["expectedRootSha256"] = *proof;
    return p;
  };
  // The right length and made of hex digits, so it is a well-formed root that simply does not
  // match the content.
  const std::string wrong(64, 'e');
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 120}}; };
  // The order carries the test. "copy" publishes the model and "wrong" repeats it with a false
  // proof. "move" then consumes the second folder, so "proved" and "bare" both retry with the
  // source gone and differ only in whether they send the persisted root.
  Json script = Json::array(
      {{{"expect_frames", 2}, {"timeout_s", 60}},
       {{"send", {{"type", "controller:register_ack"}, {"payload", {{"modelTransferToken", kImportTransferSecret}}}}}},
       test::command_step("cmd:import_model_folder", "copy", payload("pv-1", raw_reply, "copy", std::nullopt)),
       await("copy"),
       test::command_step("cmd:import_model_folder", "wrong", payload("pv-2", raw_reply, "copy", wrong)),
       await("wrong"),
       test::command_step("cmd:import_model_folder", "move", payload("pv-3", moving_reply, "move", std::nullopt)),
       await("move"),
       test::command_step("cmd:import_model_folder", "proved", payload("pv-4", moving_reply, "move", moving_root)),
       await("proved"),
       test::command_step("cmd:import_model_folder", "bare", payload("pv-5", moving_reply, "move", std::nullopt)),
       await("bare"),
       {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "import-private-e2e",
                              {{"GPUZ_MODEL_TRANSFER_PORT", std::to_string(kImportServingPort + 1)}},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "HF_HOME"},
                              daemon);
  ASSERT_TRUE(daemon);
  // One answer for each of the five imports, with "bare" the last to be sent.
  auto got = test::wait_for_responses(ctl, 0, 5, 240s, daemon.get());
  ASSERT_TRUE(got.contains("bare")) << daemon->err() << ctl.log();

  const std::string handle = "gpuz/" + slug;
  ASSERT_EQ(got["copy"]["success"], true) << got["copy"].dump();
  // A private model has no commit, so its content root serves as the revision, here checked
  // against the root worked out from sha256sum.
  EXPECT_EQ(got["copy"]["data"]["published"],
            (Json::array({Json{{"hfRepo", handle}, {"revision", raw_root}, {"sizeBytes", raw_reply["totalBytes"]},
                               {"outcome", "published"}}})));
  // In the cache directory's name the slash of the handle becomes "--", and the snapshot is named
  // by the content root.
  const fs::path empty_copy = cache / "hub" / ("models--gpuz--" + slug) / "snapshots" / raw_root / "__init__.py";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(empty_copy)));
  EXPECT_EQ(fs::file_size(empty_copy), 0u);
  // The proof reached the controller before the answer.
  const auto frames = test::received_frames(ctl, 0);
  // Positions in the session's list of received frames, which stands for the order of arrival.
  std::optional<std::size_t> proof_at, answer_at;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Json& m = frames[i].msg;
    // value() supplies an empty detail for activities that have none. The name is read only after
    // the detail has matched, and only the first such frame is kept.
    if (m["type"] == "worker:activity" && m["payload"]["activity"].is_object() &&
        m["payload"]["activity"].value("detail", "") == "private model content proof ready" &&
        m["payload"]["activity"]["name"] == handle && !proof_at) {
      EXPECT_EQ(m["payload"]["activity"]["rootSha256"], raw_root);
      proof_at = i;
    }
    if (m["type"] == "worker:command_response" && m["payload"]["requestId"] == "copy") answer_at = i;
  }
  // Both must have been found before they are dereferenced.
  ASSERT_TRUE(proof_at && answer_at) << ctl.log();
  EXPECT_LT(*proof_at, *answer_at);

  EXPECT_EQ(got["wrong"]["success"], false);
  // The refusal names both roots, the one computed from the folder and the one that was sent.
  EXPECT_EQ(got["wrong"]["error"], "private model content root is " + raw_root + ", expected persisted proof " + wrong)
      << got["wrong"].dump();

  ASSERT_EQ(got["move"]["success"], true) << got["move"].dump();
  EXPECT_EQ(got["move"]["data"]["published"][0]["revision"], moving_root);
  // The whole source folder is gone after the move, which is the state that the next two answers
  // depend on.
  EXPECT_FALSE(fs::exists(moving));
  ASSERT_EQ(got["proved"]["success"], true) << got["proved"].dump();
  // With the source gone, the persisted root is what identifies the published copy, so the retry
  // counts as done.
  EXPECT_EQ(got["proved"]["data"]["published"][0]["outcome"], "already_present") << got["proved"].dump();
  // The command itself succeeds and the import inside it fails: "success" is true while "status"
  // is "failed". The two levels have to be checked separately.
  ASSERT_EQ(got["bare"]["success"], true) << got["bare"].dump();
  EXPECT_EQ(got["bare"]["data"]["status"], "failed");
  EXPECT_EQ(got["bare"]["data"]["failed"][0]["reason"],
            "source was consumed but the expected rootSha256 proof was not persisted; verify the destination manually "
            "before retrying");

  // A peer granted the private model at its root fetches its weights intact.
  const std::string worker_id =
      nlohmann::json::parse(std::ifstream(fs::path(root) / "identity" / "identity.json"))["worker_id"].get<std::string>();
  // Here the revision granted is the content root, matching the snapshot the model was published
  // under.
  const nlohmann::json grant = {{"sourceNodeId", worker_id}, {"destNodeId", "node-peer"}, {"kind", "models"},
                                {"hfRepo", handle},          {"revision", raw_root},
                                {"expiresAt", epoch_millis_now() + 3600000}};
  const std::string token = test::python_data_token(kImportTransferSecret, grant.dump());
  const std::string fetched = root + "/fetched.safetensors";
  std::string netns;
  for (const auto& p : ctl.netns_prefix()) netns += p + " ";
  const std::string fetch = fmt::format(
      "{}curl -s -o {} -w %{{http_code}} -H \"Authorization: Bearer {}\" "
      "http://127.0.0.1:{}/files/models/models--gpuz--{}/model.safetensors || true",
      netns, fetched, token, kImportServingPort + 1, slug);
  std::string status;
  EXPECT_TRUE(test::wait_until([&] { return (status = test::shell_output(fetch)) == "200"; }, 30s))
      << "last status " << status << "\n" << daemon->err();
  // The source can still serve as the reference because this model was imported by copy.
  EXPECT_EQ(test::shell_output("cmp " + fetched + " " + (raw / "model.safetensors").string() + " 2>&1 && printf same || true"),
            "same");

  test::stop_daemon(*daemon);
  daemon.reset();
  fs::remove_all(root);
}

// A stop signal during a copy too large to finish within the stop: the stop cancels
// the import as the end of a session does, the daemon ends at once with status 0
// and no task left behind, the staging keeps what was copied, and the same import
// after a restart carries on from there and publishes the whole file.
TEST(ModelImportDaemon, AStopDuringALargeCopyEndsAtOnceAndTheRetryResumes) {
  const std::string rev = "fedcba9876543210fedcba9876543210fedcba98";
  // Removed however the test ends: the copies take gigabytes.
  test::TempDir dir;
  const std::string root = fs::canonical(dir.path).string();
  const fs::path cache = fs::path(root) / "cache";
  fs::create_directories(cache / "hub");
  // A sparse file, cheap to make and to read; the copy writes every byte of it, so
  // it takes longer than the stop gives its tasks (10 s) even on a disk that takes
  // 700 MB/s. Patterned at both ends, where a shifted or truncated copy shows.
  constexpr std::uint64_t kHuge = 8ull << 30;
  const std::string head = patterned(1 << 20);
  // The generator restarts at each call, so the tail begins with the same bytes as the head. The
  // 17 extra bytes keep its start off a MiB boundary.
  const std::string tail = patterned((1 << 20) + 17);
  const fs::path huge = fs::path(root) / "huge-hf";
  const fs::path repo = test::make_hub_repo(huge / "hub", "org/huge", rev, {{"config.json", "{}"}});
  const fs::path source = repo / "snapshots" / rev / "model.safetensors";
  {
    std::ofstream out(source, std::ios::binary);
    out << head;
    // Seeking past the end leaves a hole that reads as zeros. The tail is 1048593 bytes long, so
    // it starts at 8589934592 - 1048593 = 8588885999 and ends exactly at 8 GiB.
    out.seekp(static_cast<std::streamoff>(kHuge - tail.size()));
    out << tail;
    // Flushing inside the assertion brings out a write error here; the stream's destructor would
    // swallow it.
    ASSERT_TRUE(out.flush());
  }
  ASSERT_EQ(fs::file_size(source), kHuge);
  // The copy, and the room every writer leaves free, with some to spare.
  const auto room = fs::space(root).available;
  // 8 GiB for the copy and 2 GiB of margin, so 10 GiB in all. The source is already on disk at
  // this point and, being sparse, takes up little of it.
  ASSERT_GE(room, kHuge + (2ull << 30)) << "the test copies a " << (kHuge >> 30) << " GiB file into " << root
                                        << ", which has " << (room >> 20) << " MiB free";

  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  const fs::path manifest_path = fs::path(root) / "manifest.json";
  auto manifest = read_node_manifest(manifest_path);
  ASSERT_TRUE(manifest);
  auto probe = import::probe_model_folder(huge.string(), *manifest, manifest_path, import::never_cancelled());
  ASSERT_TRUE(probe) << probe.error().display();
  const Json expected = Json::parse(import::to_json(probe->response).dump());
  Json ids = Json::array();
  for (const auto& u : expected["units"]) ids.push_back(u["id"]);
  // Sent unchanged in both sessions: the retry has to be the same import for it to find the
  // staging left by the first.
  const Json payload{{"operationId", "cp-huge"}, {"path", expected["canonicalPath"]}, {"mode", "copy"},
                     {"expected", expected},     {"selectedUnitIds", ids}};
  test::TestControllerOptions o;
  // One script for each connection. The first belongs to the daemon that gets stopped and awaits
  // no answer, because the stop is meant to come before one. The second serves the restarted
  // daemon.
  o.config["ws_sessions"] = Json::array({
      Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                   test::command_step("cmd:import_model_folder", "stopped", payload),
                   {{"hold", true}}}),
      Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                   test::command_step("cmd:import_model_folder", "retried", payload),
                   {{"await_response", "retried"}, {"timeout_s", 400}},
                   {{"hold", true}}}),
  });
  test::TestController ctl(o);
  const std::vector<std::string> unset = {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME",
                                          "HF_HOME"};
  // Locals are destroyed in reverse order, so even when an assertion returns early the daemon goes
  // first, then the controller, and the directory last.
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "import-stop-e2e", {}, unset, daemon);
  ASSERT_TRUE(daemon);

  // The copy is under way once the controller has been told of bytes copied.
  auto copying = [&] {
    // Looks through all frames received so far on each call. Cleared activities are null and are
    // skipped, and a frame without a byte count is read as zero. Activities with another detail do
    // not count, since the signal has to arrive during the copy itself.
    for (const auto& f : test::frames_of_type(test::received_frames(ctl, 0), "worker:activity")) {
      const Json& a = f.msg["payload"]["activity"];
      if (a.is_object() && a.value("detail", "") == "copying selected model files" &&
          a.value("transferredBytes", std::uint64_t{0}) > 0) {
        return true;
      }
    }
    return false;
  };
  // The wait also ends if the daemon exits, so a crash is reported at once and not after four
  // minutes. wait(0) merely asks whether it has ended.
  ASSERT_TRUE(test::wait_until([&] { return copying() || daemon->wait(0); }, 240s)) << daemon->err() << ctl.log();
  ASSERT_FALSE(daemon->wait(0)) << daemon->err();
  // An answer at this point would mean that the import is already over and the stop would test
  // nothing.
  ASSERT_TRUE(test::command_responses(test::received_frames(ctl, 0)).empty())
      << "the copy ended before the stop: " << ctl.log();

  // A steady clock, so that an adjustment of the system time cannot distort the measured stop.
  const auto signalled = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  // Waits far longer than the limit checked below, so a slow stop is reported with its exit status
  // and log and is not mistaken for a hang.
  auto rc = daemon->wait(60'000);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(rc.has_value()) << "still running a minute after SIGTERM\n" << daemon->err();
  const std::string err = daemon->err();
  EXPECT_EQ(*rc, 0) << err;
  // A copy the stop does not reach holds the end for the whole 10 s the stop gives
  // its tasks (or until the copy is done); a stop that reaches it ends within about
  // a second, here given three for a loaded machine.
  EXPECT_LT(took, 3s) << err;
  // The log has to show an orderly shutdown, with no task left running and no sanitizer report.
  EXPECT_NE(err.find("shutting down"), std::string::npos) << err;
  EXPECT_EQ(err.find("tasks still running at exit"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;

  // What the stop leaves: the staging, marked for the resumption, holding part of
  // the file; nothing published.
  const fs::path staging = cache / "hub" / (".models--org--huge.gpuz-import-" + rev);
  // With an error code file_size does not throw but returns the largest value on failure. That
  // would pass the "greater than zero" check, so the code is tested first.
  std::error_code ec;
  const auto staged = fs::file_size(staging / "model.safetensors", ec);
  ASSERT_FALSE(ec) << "no staged copy: " << ec.message();
  EXPECT_GT(staged, 0u);
  // file_size gives the length of the file, so this also requires the staged file to grow as it is
  // copied and not be given its full length in advance.
  EXPECT_LT(staged, kHuge);
  // The marker lies beside the staging directory, not inside it, so it cannot be taken for one of
  // the model's files.
  EXPECT_TRUE(fs::is_regular_file(staging.string() + ".identity"));
  EXPECT_FALSE(fs::exists(cache / "hub" / "models--org--huge" / "snapshots" / rev / "model.safetensors"));

  // The old handle is released before a second daemon starts on the same root. That root already
  // holds the enrolment, so only the run is repeated.
  daemon.reset();
  test::run_enrolled_daemon(ctl, root, "import-stop-e2e", {}, unset, daemon);
  ASSERT_TRUE(daemon);
  // Session 1 is the restarted daemon's connection, and one answer is due there. The limit of 480
  // s lies above the 400 s the script allows.
  auto got = test::wait_for_responses(ctl, 1, 1, 480s, daemon.get());
  ASSERT_TRUE(got.contains("retried")) << daemon->err() << ctl.log();
  ASSERT_EQ(got["retried"]["success"], true) << got["retried"].dump();
  EXPECT_EQ(got["retried"]["data"]["status"], "completed") << got["retried"].dump();
  // "published" and not "already_present": the stopped import had left nothing in place that
  // counted as complete.
  EXPECT_EQ(got["retried"]["data"]["published"][0]["outcome"], "published") << got["retried"].dump();
  const fs::path published = cache / "hub" / "models--org--huge" / "snapshots" / rev / "model.safetensors";
  ASSERT_EQ(fs::file_size(published, ec), kHuge) << ec.message();
  {
    std::ifstream in(published, std::ios::binary);
    // Only the two ends are read back, not all 8 GiB. A copy resumed at the wrong offset would
    // shift the tail or change the length checked above.
    std::string got_head(head.size(), '\0'), got_tail(tail.size(), '\0');
    in.read(got_head.data(), static_cast<std::streamsize>(got_head.size()));
    in.seekg(static_cast<std::streamoff>(kHuge - tail.size()));
    in.read(got_tail.data(), static_cast<std::streamsize>(got_tail.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the message and not a megabyte of
    // binary data.
    EXPECT_TRUE(got_head == head) << "the head of the published file differs from the source";
    EXPECT_TRUE(got_tail == tail) << "the tail of the published file differs from the source";
  }
  // Publishing has to clear away both the staging and its marker, or a later import could try to
  // resume from them.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(staging.string() + ".identity"));

  test::stop_daemon(*daemon);
  // The directory is not removed here, since the TempDir does that when it goes out of scope,
  // after the daemon is gone.
  daemon.reset();
}
