/*
 * Runs engine image staging against a scripted Docker client and checks the exact engine calls,
 * the credentials sent, the files written and the messages published. Each staging test fills a
 * temporary node folder, tells the fake which images exist and how the coming pulls end, then
 * calls stage(), which returns everything that staging did. Pull scripts are used up in order, so
 * a test's list of scripts also fixes which source gets which answer. A LAN success returns the
 * image id and an upstream success returns the reference, and many checks use this to tell the two
 * apart. The last tests need no engine and check name building, progress text, record parsing and
 * the limit on progress messages.
 */
#include "fetch/image/engine_image.hpp"

#include "base/text/base64.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "workloads/image_use.hpp"
#include "registry/image_reference.hpp"
#include "fetch/image/records.hpp"
#include "fetch/image/image_support.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gpuz;
using namespace gpuz::fetch;
namespace fs = std::filesystem;

namespace {

// The image id and the manifest digest use different letters, so code that mixes up the two fails
// the comparison.
const std::string kId = "sha256:" + std::string(64, 'a');
const std::string kDigest = "sha256:" + std::string(64, 'd');

Json inspection(const std::string& id) { return Json{{"Id", id}}; }

// The default grant "g-old" differs from the "g-new" that stage() has the controller hand out, so
// the password in a pull shows whether a refresh came before it.
LanRegistrySource lan(std::string host = "10.0.0.7", std::string grant = "g-old") {
  return LanRegistrySource{std::move(host), 8300, std::move(grant), "node-a"};
}

// Builds the name the engine should be asked for: "ubuntu" becomes the address, the encoded
// docker.io/library/ubuntu and ":latest". A digest is joined with "@" instead of ":". The encoded
// repository is used unchecked, so the image's full repository name may have at most 125 bytes.
std::string lan_name(std::string_view image, std::string_view address = "10.0.0.7:8300") {
  const auto parsed = parse_image_reference(image);
  const std::string repo = *lan_repository(parsed.repository);
  return parsed.is_digest ? fmt::format("{}/{}@{}", address, repo, parsed.reference)
                          : fmt::format("{}/{}:{}", address, repo, parsed.reference);
}

// The decoded registry credential of a pull.
Json credential(const std::optional<std::string>& header) {
  // A pull without a credential gives JSON null, which is unlike any credential object a test
  // expects.
  if (!header) return nullptr;
  // Padding is optional in base64url, and the decoder below takes text without it, so trailing "="
  // signs go first.
  std::string unpadded = *header;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  return Json::parse(decode_base64url_nopad_canonical(unpadded).value());
}

// A copy of all that one staging left in the fake client and the controller, so that a test can
// stage twice and compare the runs.
struct StageRun {
  Result<std::string, std::string> result = Err{std::string("not run")};
  std::vector<std::string> calls;
  std::vector<std::optional<std::string>> auths;
  std::vector<WsMessage> refreshes;
  std::vector<WsMessage> images_events;
  std::vector<WsMessage> activity;
};

// Runs one staging to its end and gathers the traces. The fake's images and unused pull scripts
// stay for the next call, as do the folders, so a second staging sees what the first one left
// behind.
StageRun stage(test::StagingFolders& f, test::FakeDockerClient& docker, const std::string& image,
          std::optional<LanRegistrySource> source, std::optional<std::string> op = std::nullopt,
          std::string fresh_grant = "g-new") {
  auto q = OutboundQueue::make(256);
  test::RefreshingController controller(std::move(q.second), fresh_grant);
  // The fake lives on the test's stack. This shared_ptr form points at it without owning it, so
  // nothing is deleted when the last copy goes. The fake must therefore outlive the staging.
  std::shared_ptr<const DockerClient> client(std::shared_ptr<const DockerClient>{}, &docker);
  StageRun run;
  run.result = block_on(stage_engine_image_with(f.env(client, q.first), image, std::move(source), std::move(op)));
  // Stopped before its messages are read, so that those still queued are counted as well.
  controller.stop();
  run.calls = docker.seen();
  run.auths = docker.pull_auths;
  run.refreshes = controller.of_type("worker:transfer_grant_refresh_request");
  run.images_events = controller.of_type("worker:images_event");
  run.activity = controller.of_type("worker:activity");
  // Only the recordings are cleared, after they were copied above. Without this, a second
  // staging's call list would begin with the first one's calls.
  docker.calls.clear();
  docker.pull_auths.clear();
  return run;
}

std::vector<Result<Json, std::string>> ok_pull() { return {Json{{"status", "Pulling fs layer"}, {"id", "abc"}}}; }
// The error is an object inside a stream that otherwise succeeded, because Docker reports most
// pull failures this way, after the response has begun. Staging has to look into the stream to
// notice it.
std::vector<Result<Json, std::string>> failed_pull(std::string why) { return {Json{{"error", std::move(why)}}}; }

}  // namespace

// A present image is used as it is: one inspect, no alias read (even a valid
// one pointing elsewhere), no certificate touched, no pull, no event; the use
// marker is refreshed all the same.
TEST(EngineImageStaging, APresentImageIsUsedAsItIs) {
  test::StagingFolders f;
  test::FakeDockerClient docker;
  const std::string image = "team/engine:2.1";
  docker.image_inspections[image] = inspection(kId);
  // If staging read the alias first it would turn to "sha256:elsewhere", and the list of calls
  // below would show a second inspect.
  ASSERT_TRUE(write_image_alias(f.runtime(), {image, "sha256:elsewhere"}).ok());
  const auto marker = image_use_marker_path(f.runtime(), image);
  test::write_text(marker, "old");
  // Set back by two days so that the refresh shows as a later time even on a file system with
  // coarse timestamps.
  fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(48));
  const auto before = fs::last_write_time(marker);

  StageRun run = stage(f, docker, image, lan());
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(*run.result, image);
  EXPECT_EQ(run.calls, std::vector<std::string>{"inspect image " + image});
  EXPECT_FALSE(fs::exists(f.certs()));
  EXPECT_TRUE(run.images_events.empty());
  EXPECT_GT(fs::last_write_time(marker), before);
  // The marker is rewritten, not just touched: its old text has given way to the image reference.
  EXPECT_EQ(read_file(marker).value(), image);
}

// A LAN pull by tag: certificates for the address, the grant as the only
// credential, the canonical name given and the LAN name taken away, the alias
// written, the inventory published, the image id returned.
TEST(EngineImageStaging, ALanPullByTagEndsUnderTheCanonicalName) {
  test::StagingFolders f;
  test::write_node_identity(f.identity(), "CA PEM", "CERT PEM", "KEY PEM");
  test::FakeDockerClient docker;
  const std::string image = "team/engine:2.1";
  const std::string lan_ref = lan_name(image);
  // Known only under its LAN name. The first inspect, by canonical name, therefore misses and
  // makes the pull necessary, while the one after the pull succeeds and supplies the id.
  docker.image_inspections[lan_ref] = inspection(kId);
  docker.pull_scripts.push_back(ok_pull());

  StageRun run = stage(f, docker, image, lan(), "op-1");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(*run.result, kId);
  // The order matters. The id is read while the LAN name still exists, and the canonical tag is
  // added before that name is removed, since Docker deletes an image when its last name goes. The
  // closing "images" call is the listing behind the inventory event.
  const std::vector<std::string> expected{"inspect image " + image,
                                          "pull " + lan_ref,
                                          "inspect image " + lan_ref,
                                          "tag " + lan_ref + " docker.io/team/engine:2.1",
                                          "remove image " + lan_ref,
                                          "images"};
  EXPECT_EQ(run.calls, expected);
  ASSERT_EQ(run.auths.size(), 1u);
  EXPECT_EQ(credential(run.auths[0]), (Json{{"username", "registry"}, {"password", "g-old"}}));
  EXPECT_EQ(credential(run.auths[0]).size(), 2u);
  // The folder name is host and port together, as Docker looks it up. Docker also goes by the file
  // endings: ".crt" is a CA certificate, while ".cert" and ".key" form the client's pair.
  EXPECT_EQ(read_file(f.certs() / "10.0.0.7:8300" / "ca.crt").value(), "CA PEM");
  EXPECT_EQ(read_file(f.certs() / "10.0.0.7:8300" / "client.cert").value(), "CERT PEM");
  EXPECT_EQ(read_file(f.certs() / "10.0.0.7:8300" / "client.key").value(), "KEY PEM");
  // Compared as text, so key order and spacing count. The alias keeps the reference as it was
  // asked for, without the "docker.io/" that the tag call adds.
  EXPECT_EQ(read_file(image_alias_path(f.runtime(), image)).value(),
            R"({"canonical":"team/engine:2.1","image_id":")" + kId + R"("})");
  EXPECT_EQ(run.images_events.size(), 1u);
  EXPECT_TRUE(run.refreshes.empty());
  // The phase and the pull's progress reached the operation's activity line.
  std::vector<std::string> details;
  // A message without a detail gives an empty string here instead of throwing.
  for (const auto& m : run.activity) details.push_back(m.payload["activity"].value("detail", ""));
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details.front(), "pulling from LAN image registry");
  EXPECT_EQ(run.activity.front().payload["operationId"], "op-1");
}

// A digest pulled from a LAN registry is tagged "gpuz-digest" under its
// repository; the next staging finds it through its alias.
TEST(EngineImageStaging, ADigestIsFoundThroughItsAliasNextTime) {
  test::StagingFolders f;
  test::write_node_identity(f.identity(), "CA", "CERT", "KEY");
  test::FakeDockerClient docker;
  // The registry's port puts a colon before the repository path, so this case also shows that such
  // a colon isn't taken for the start of a tag.
  const std::string image = "my.reg:5000/team/engine@" + kDigest;
  const std::string lan_ref = lan_name(image);
  docker.image_inspections[lan_ref] = inspection(kId);
  // The alias leads to the image by its id, so the fake must also know it under that name for the
  // second staging.
  docker.image_inspections[kId] = inspection(kId);
  // Only one pull is scripted for two stagings, because the second must manage without one.
  docker.pull_scripts.push_back(ok_pull());

  StageRun first = stage(f, docker, image, lan());
  ASSERT_TRUE(first.result.ok()) << first.result.error();
  EXPECT_EQ(*first.result, kId);
  // A digest can't be the target of a tag call, so the image gets a fixed tag under its real
  // repository and the alias keeps the link to the digest.
  EXPECT_NE(std::find(first.calls.begin(), first.calls.end(), "tag " + lan_ref + " my.reg:5000/team/engine:gpuz-digest"),
            first.calls.end());

  StageRun second = stage(f, docker, image, lan());
  ASSERT_TRUE(second.result.ok()) << second.result.error();
  EXPECT_EQ(*second.result, kId);
  // The first inspect misses, as the fake knows nothing under the digest reference. The second
  // uses the id from the alias and ends the staging.
  EXPECT_EQ(second.calls, (std::vector<std::string>{"inspect image " + image, "inspect image " + kId}));
}

// A refused credential, however the engine words it, brings exactly one grant
// refresh (holder kind "registry", no repository or revision) and one more pull
// with the new grant. Other failures bring none.
TEST(EngineImageStaging, ARefusedGrantIsRefreshedOnceAndPulledAgain) {
  struct Row {
    std::string failure;
    bool refresh;
  };
  // The refusals differ in letter case and wording, and one has only the status number 401 to go
  // by. "manifest unknown" is the counterexample: a new grant wouldn't help there.
  for (const Row& row : {Row{"unauthorized: authentication required", true}, Row{"Unauthorized", true},
                         Row{"received unexpected HTTP status: 401", true}, Row{"UNAUTHORIZED", true},
                         Row{"manifest unknown", false}}) {
    // New folders and a new fake for each row, or the alias and leftover scripts of one row would
    // decide the next.
    test::StagingFolders f;
    test::write_node_identity(f.identity(), "CA", "CERT", "KEY");
    test::FakeDockerClient docker;
    const std::string image = "team/engine:2.1";
    docker.image_inspections[lan_name(image)] = inspection(kId);
    docker.pull_scripts.push_back(failed_pull(row.failure));
    // The same success serves a different pull depending on the row. After a refusal it answers
    // the second LAN pull and the result is the id; after "manifest unknown" it answers the
    // upstream pull and the result is the reference.
    docker.pull_scripts.push_back(ok_pull());
    StageRun run = stage(f, docker, image, lan());
    ASSERT_TRUE(run.result.ok()) << row.failure << ": " << run.result.error();
    if (!row.refresh) {
      // The second script served the upstream pull.
      EXPECT_EQ(*run.result, image) << row.failure;
      EXPECT_TRUE(run.refreshes.empty()) << row.failure;
      continue;
    }
    EXPECT_EQ(*run.result, kId) << row.failure;
    ASSERT_EQ(run.refreshes.size(), 1u) << row.failure;
    const Json& req = run.refreshes[0].payload;
    EXPECT_EQ(req["sourceNodeId"], "node-a");
    EXPECT_EQ(req["kind"], "registry");
    // The field may be absent or null. Either one means that no repository was named.
    EXPECT_FALSE(req.contains("hfRepo") && !req["hfRepo"].is_null()) << req.dump();
    ASSERT_EQ(run.auths.size(), 2u);
    // The order proves that the new grant was really used: the first pull carries the old password
    // and the repeated one the refreshed password.
    EXPECT_EQ(credential(run.auths[0])["password"], "g-old");
    EXPECT_EQ(credential(run.auths[1])["password"], "g-new");
  }
}

// A second refusal after the refresh is final for the LAN attempt: upstream is
// tried, and with it failing too, both failures are named in order.
TEST(EngineImageStaging, BothSourcesFailingNameEveryFailure) {
  test::StagingFolders f;
  test::write_node_identity(f.identity(), "CA", "CERT", "KEY");
  test::FakeDockerClient docker;
  const std::string image = "team/engine:2.1";
  // Three pulls are scripted in the order they are made: LAN, LAN again with the new grant, then
  // upstream. Each has its own wording, so the final error shows which were kept. The first
  // refusal is dropped in favour of "unauthorized again".
  docker.pull_scripts.push_back(failed_pull("unauthorized"));
  docker.pull_scripts.push_back(failed_pull("unauthorized again"));
  docker.pull_scripts.push_back(failed_pull("no route to host"));
  test::LogCapture logs;
  StageRun run = stage(f, docker, image, lan());
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), fmt::format("All engine image sources failed for {}: LAN registry: pull {}: unauthorized "
                                            "again; upstream registry: pull {}: no route to host",
                                            image, lan_name(image), image));
  // Two refusals bring a single refresh, so a registry that keeps refusing can't hold staging in a
  // loop.
  EXPECT_EQ(run.refreshes.size(), 1u);
  EXPECT_EQ(logs.count({"LAN image pull failed; falling back upstream", image}), 1u);
  EXPECT_FALSE(fs::exists(image_alias_path(f.runtime(), image)));
  EXPECT_TRUE(run.images_events.empty());
}

// LAN failures that come before any pull: each is listed, and upstream serves.
TEST(EngineImageStaging, LanFailuresBeforeThePullFallBackUpstream) {
  struct Row {
    std::string image;
    std::string host;
    bool identity;
    std::string failure;
  };
  // "localhost/" has 10 bytes and the letters add 116. Since localhost counts as a registry host,
  // no "docker.io/" is put in front, and the normalized name stays at 126, one byte over the
  // longest the LAN encoding takes.
  const std::string long_repo = "localhost/" + std::string(116, 'r');  // 126 bytes
  ASSERT_EQ(normalize_repository(long_repo).size(), 126u);
  // The length is given for the host with a zero byte because a plain C string would end there and
  // leave the valid host "bad". The identity row uses a good host, so that loading the identity is
  // the step that fails.
  for (const Row& row : {Row{"team/engine:1", "bad/host", true, "invalid registry host"},
                         Row{"team/engine:1", "bad\\host", true, "invalid registry host"},
                         Row{"team/engine:1", std::string("bad\0host", 8), true, "invalid registry host"},
                         Row{"team/engine:1", "10.0.0.7", false, "load worker identity: "},
                         Row{long_repo + ":1", "10.0.0.7", true,
                             "image repository is too long for the LAN registry encoding"}}) {
    test::StagingFolders f;
    if (row.identity) test::write_node_identity(f.identity(), "CA", "CERT", "KEY");
    test::FakeDockerClient docker;
    // One script is enough: the LAN attempt ends before its pull, so the upstream pull takes it.
    docker.pull_scripts.push_back(ok_pull());
    test::LogCapture logs;
    StageRun run = stage(f, docker, row.image, lan(row.host));
    ASSERT_TRUE(run.result.ok()) << row.failure << ": " << run.result.error();
    EXPECT_EQ(*run.result, row.image);
    // An upstream pull names repository and tag separately, so the expected call is put together
    // from the same split.
    const auto opts = pull_options_for_reference(row.image);
    // The full list shows what is missing: no pull, tag or removal of a LAN name. The inventory is
    // still listed, because the upstream pull added an image.
    EXPECT_EQ(run.calls, (std::vector<std::string>{"inspect image " + row.image,
                                                   "pull " + opts.from_image + ":" + opts.tag, "images"}))
        << row.failure;
    EXPECT_EQ(logs.count({"LAN image pull failed; falling back upstream", row.failure}), 1u) << logs.text();
    // A refused host writes nothing anywhere.
    if (row.failure == "invalid registry host") {
      // The host becomes part of a folder name below this directory, so a slash in it could lead
      // elsewhere. The check has to come before the first folder is made.
      EXPECT_FALSE(fs::exists(f.certs())) << row.host;
    }
    // An upstream image already carries the name it was asked for, so the next staging finds it by
    // its first inspect and needs no alias.
    EXPECT_FALSE(fs::exists(image_alias_path(f.runtime(), row.image)));
  }
}

// A failed tag leaves the image under its LAN name and the attempt fails; an
// image without an id is refused.
TEST(EngineImageStaging, TagAndInspectFailuresAfterThePull) {
  {
    test::StagingFolders f;
    test::write_node_identity(f.identity(), "CA", "CERT", "KEY");
    test::FakeDockerClient docker;
    const std::string image = "team/engine:2.1";
    docker.image_inspections[lan_name(image)] = inspection(kId);
    docker.call_errors["tag"] = "tag refused";
    docker.pull_scripts.push_back(ok_pull());
    // Upstream must fail as well, because the reason for the LAN failure is part of the returned
    // error only when both sources fail.
    docker.pull_scripts.push_back(failed_pull("offline"));
    StageRun run = stage(f, docker, image, lan());
    ASSERT_FALSE(run.result.ok());
    EXPECT_NE(run.result.error().find("LAN registry: tag canonical image: tag refused; upstream registry: pull"),
              std::string::npos)
        << run.result.error();
    EXPECT_TRUE(docker.image_inspections.contains(lan_name(image)));
  }
  {
    test::StagingFolders f;
    test::write_node_identity(f.identity(), "CA", "CERT", "KEY");
    test::FakeDockerClient docker;
    const std::string image = "team/engine:2.1";
    // The inspect succeeds but its reply has no "Id". The pull alone doesn't count as success,
    // since the id is what the LAN path returns and what the alias would record.
    docker.image_inspections[lan_name(image)] = Json::object();
    docker.pull_scripts.push_back(ok_pull());
    docker.pull_scripts.push_back(failed_pull("offline"));
    StageRun run = stage(f, docker, image, lan());
    ASSERT_FALSE(run.result.ok());
    EXPECT_NE(run.result.error().find("LAN registry: pulled LAN image has no immutable id;"), std::string::npos)
        << run.result.error();
  }
}

// An alias is used only when it names the reference exactly and its image is
// still there; anything else is ignored and left in place.
TEST(EngineImageStaging, AnAliasIsUsedOnlyWhenItHolds) {
  const std::string image = "team/engine:2.1";
  struct Row {
    std::string text;
    bool image_there;
    bool used;
  };
  const std::string good = R"({"canonical":"team/engine:2.1","image_id":")" + kId + R"("})";
  // Besides the good alias, an unknown extra field is accepted. The others are passed over: the
  // image is gone, the id is missing, "Team" differs from "team" in case, a key appears twice, or
  // the text isn't JSON.
  for (const Row& row : {Row{good, true, true}, Row{good, false, false},
                         Row{R"({"canonical":"team/engine:2.1","image_id":")" + kId + R"(","extra":[1]})", true, true},
                         Row{R"({"canonical":"team/engine:2.1"})", true, false},
                         Row{R"({"canonical":"Team/engine:2.1","image_id":")" + kId + R"("})", true, false},
                         Row{R"({"canonical":"team/engine:2.1","canonical":"team/engine:2.1","image_id":"x"})", true,
                             false},
                         Row{"not json", true, false}}) {
    test::StagingFolders f;
    test::FakeDockerClient docker;
    if (row.image_there) docker.image_inspections[kId] = inspection(kId);
    test::write_text(image_alias_path(f.runtime(), image), row.text);
    docker.pull_scripts.push_back(ok_pull());
    // With no LAN source, an alias that is passed over leads straight to the one scripted upstream
    // pull. The result is then the reference instead of the id.
    StageRun run = stage(f, docker, image, std::nullopt);
    ASSERT_TRUE(run.result.ok()) << row.text;
    EXPECT_EQ(*run.result, row.used ? kId : image) << row.text;
    // Even after a successful upstream pull the file is the same byte for byte, so a bad alias is
    // neither repaired nor deleted.
    EXPECT_EQ(read_file(image_alias_path(f.runtime(), image)).value(), row.text);
  }
}

// A runtime folder that cannot be written costs the markers and the alias,
// never the staging.
TEST(EngineImageStaging, AnUnwritableRuntimeFolderFailsNothing) {
  test::StagingFolders f;
  test::write_node_identity(f.identity(), "CA", "CERT", "KEY");
  test::FakeDockerClient docker;
  const std::string image = "team/engine:2.1";
  docker.image_inspections[lan_name(image)] = inspection(kId);
  docker.pull_scripts.push_back(ok_pull());
  // A file where the folder should be: no marker or alias can be made beneath it,
  // whoever runs the test.
  test::write_text(f.runtime(), "a file");
  test::LogCapture logs;
  StageRun run = stage(f, docker, image, lan());
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // The canonical tag was made in the engine before the alias was due, so the staged image is
  // usable even though nothing could be written to the folder.
  EXPECT_EQ(*run.result, kId);
  EXPECT_EQ(logs.count({"could not persist LAN image alias", "create image alias dir"}), 1u) << logs.text();
}

TEST(EngineImageStaging, LanNamesAndCanonicalTags) {
  EXPECT_EQ(lan_registry_address("10.0.0.7", 8300), "10.0.0.7:8300");
  // An IPv6 address needs brackets, or its last group and the port couldn't be told apart. One
  // that already has them is left alone, as the next check shows.
  EXPECT_EQ(lan_registry_address("fd00::7", 8300), "[fd00::7]:8300");
  EXPECT_EQ(lan_registry_address("[fd00::7]", 8300), "[fd00::7]:8300");
  EXPECT_EQ(lan_registry_address("node-a.lan", 1), "node-a.lan:1");
  // Each byte of the full repository name becomes two hex digits after "gpuz/": "d" is 64, "o" is
  // 6f and "/" is 2f. The 20 bytes here give 40 digits, 45 characters in all.
  EXPECT_EQ(lan_repository("docker.io/library/ab").value(), "gpuz/646f636b65722e696f2f6c6962726172792f6162");
  // The longest name that fits: 5 plus 2 times 125 is 255. One byte more would make 257, so the
  // function returns nothing instead of a shortened name, which could stand for two repositories.
  EXPECT_EQ(lan_repository(std::string(125, 'x')).value().size(), 255u);
  EXPECT_FALSE(lan_repository(std::string(126, 'x')));
  EXPECT_EQ(lan_name("ubuntu", "h:1"), "h:1/" + *lan_repository("docker.io/library/ubuntu") + ":latest");
  EXPECT_EQ(lan_name("a@" + kDigest, "h:1"), "h:1/" + *lan_repository("docker.io/library/a") + "@" + kDigest);

  struct Row {
    std::string image, repository, tag;
  };
  // A tag written beside a digest is kept, so "engine:1.2@" with a digest gives "1.2". Without one
  // the tag is "gpuz-digest", and the empty tag in "app:@" counts as none. The colon in
  // "my.reg:5000" belongs to the port.
  for (const Row& row : {Row{"ubuntu", "docker.io/library/ubuntu", "latest"},
                         Row{"team/engine:2.1", "docker.io/team/engine", "2.1"},
                         Row{"my.reg:5000/engine:1.2@" + kDigest, "my.reg:5000/engine", "1.2"},
                         Row{"my.reg:5000/engine@" + kDigest, "my.reg:5000/engine", "gpuz-digest"},
                         Row{"app:@" + kDigest, "docker.io/library/app", "gpuz-digest"}}) {
    const CanonicalTag t = canonical_tag(row.image);
    EXPECT_EQ(t.repository, row.repository) << row.image;
    EXPECT_EQ(t.tag, row.tag) << row.image;
  }
}

TEST(EngineImageStaging, PullProgressTexts) {
  // Status, id and progress bar are joined in this order. The next checks leave parts out: an
  // empty id adds no stray separator, and an id alone stands without one.
  EXPECT_EQ(pull_progress_text(Json{{"status", "Downloading"}, {"id", "abc"}, {"progress", "[=>  ] 1MB/9MB"}}),
            "Downloading \u00b7 abc \u00b7 [=>  ] 1MB/9MB");
  EXPECT_EQ(pull_progress_text(Json{{"status", "Pulling fs layer"}, {"id", ""}}), "Pulling fs layer");
  EXPECT_EQ(pull_progress_text(Json{{"id", "abc"}, {"progressDetail", Json::object()}}), "abc");
  EXPECT_EQ(pull_progress_text(Json::object()), "pulling image layers");
  // A status that isn't a string is treated as absent, so an odd engine message gives the general
  // text and doesn't end the pull with an exception.
  EXPECT_EQ(pull_progress_text(Json{{"status", 5}}), "pulling image layers");
}

TEST(EngineImageStaging, SourceRecordIsReadStrictly) {
  auto read = [](std::string_view text) {
    return json::read_text_unplaced(text, read_lan_registry_source);
  };
  // Strict about the fields it knows, not about others: "extra" is ignored. The IPv6 host is
  // stored without brackets, which are added only when the address is built.
  auto ok = read(R"({"host":"fd00::7","port":8300,"grant":"G","servingNodeId":"node-a","extra":1})");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->host, "fd00::7");
  EXPECT_EQ(ok->port, 8300);
  EXPECT_EQ(ok->grant, "G");
  EXPECT_EQ(ok->serving_node_id, "node-a");
  EXPECT_EQ(read(R"({"host":"h","port":1,"grant":"G"})").error().message, "missing field `servingNodeId`");
  EXPECT_EQ(read(R"({"host":"h","host":"h","port":1,"grant":"G","servingNodeId":"n"})").error().message,
            "duplicate field `host`");
  // A port has to fit 16 bits, so anything above 65535 is an error and doesn't wrap around: 70000
  // would otherwise turn into 4464.
  EXPECT_NE(read(R"({"host":"h","port":70000,"grant":"G","servingNodeId":"n"})").error().message.find("u16"),
            std::string::npos);
  EXPECT_NE(read(R"({"host":"h","port":1.5,"grant":"G","servingNodeId":"n"})").error().message.find("invalid type"),
            std::string::npos);
}

// Pull progress reaches the controller at most once per whole second per reporter.
TEST(EngineImageStaging, PullProgressAtMostOncePerSecond) {
  auto q = OutboundQueue::make(64);
  Clock::time_point now = Clock::now();
  // The reporter asks this function for the time, so the test moves the clock by changing now and
  // never sleeps. The function holds a reference, so now must outlive the reporter.
  auto reporter = new_activity_progress("node-b", q.first, "op-1", "image", "team/engine:2.1", [&now] { return now; });
  std::vector<std::string> sent;
  auto drain = [&] {
    while (auto m = q.second.try_receive()) sent.push_back(m->payload["activity"]["detail"].get<std::string>());
  };
  const Clock::time_point start = now;
  // Counting starts when the reporter is made: 500 and 999 fall short of a full second and 1000 is
  // sent. From there 1500 and 1999 are again too early and 2000 is sent. Texts in between are
  // dropped, not held back, so "at 1999" never arrives.
  for (int ms : {500, 999, 1000, 1500, 1999, 2000}) {
    now = start + std::chrono::milliseconds(ms);
    report_pull_progress(reporter, fmt::format("at {}", ms));
  }
  drain();
  EXPECT_EQ(sent, (std::vector<std::string>{"at 1000", "at 2000"}));
}
