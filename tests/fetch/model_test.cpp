// The model staging task over real hub trees: referenced caches, a mounted-path
// origin, file_peer.py peers and upstream, the plan's checks, the messages when no
// source may be used, verification of what is already there, and cancellation.
#include "fetch/model.hpp"

#include "base/task.hpp"
#include "connection/dispatch.hpp"
#include "module/envelope.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "cache/watch.hpp"
#include "cache/locks/disk_reservation.hpp"
#include "cache/weights/manifest.hpp"
#include "support/co_test.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/standins/file_peer.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace gpuz;
using namespace gpuz::fetch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Both are 40 hexadecimal digits, the shorter of the two lengths a source plan accepts as a
// revision.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kRev2 = "89abcdef0123456789abcdef0123456789abcdef";
using Files = std::map<std::string, std::string>;

// A missing or unreadable file gives an empty string, not an error, so a comparison with expected
// content fails plainly.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a cached repository with `refs/main` naming `rev` and the files under that snapshot. It
// writes no ownership marker: a test that needs the worker to own the repository must write the
// file at `repo_lock_path` itself.
void make_repo(const fs::path& root, const std::string& id, const std::string& rev, const Files& files) {
  const fs::path repo = root / "hub" / cache::hub_repo_dir_name(id);
  test::write_text(repo / "refs" / "main", rev);
  fs::create_directories(repo / "snapshots" / rev);
  for (const auto& [rel, content] : files) test::add_linked_file(repo, rev, rel, content);
}

// The map hands out files in path order, so equal contents give equal manifests. The root hash is
// taken last because it covers the finished file list.
cache::weights::WeightsManifest manifest_of(const Files& files) {
  cache::weights::WeightsManifest m;
  for (const auto& [rel, content] : files) {
    m.files.push_back(cache::weights::ManifestFile{rel, test::sha256_hex(content), content.size()});
    m.total_size += content.size();
  }
  m.root_sha256 = cache::weights::manifest_root_sha256(m.files);
  return m;
}

// By default there is neither a revision nor a manifest, so the request names no exact revision
// and a cache at any revision may serve it.
ModelRef model(bool downloadable, std::optional<std::string> revision = std::nullopt, std::string repo = "org/a") {
  ModelRef m;
  m.hf_repo = std::move(repo);
  m.source = "hub";
  m.downloadable = downloadable;
  m.revision = std::move(revision);
  return m;
}

// The grant is made from the node's name, so a test can tell from a request's authorization header
// which source entry it came from.
ModelSourceRef peer_source(const test::ServedFiles& s, std::string node) {
  return ModelSourceRef{ModelSourceRef::Kind::Peer, s.peer->url("/"), "grant-" + node, node, {}};
}

// Gives each test three empty disks below one temporary folder: the writable primary cache, a
// read-only referenced cache and a shared origin. The origin stays unknown to the worker until a
// test adds it to the manifest. Requests carry the sending end of `q_`, and the fixture keeps the
// receiving end to see what the worker reports.
class StageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = dir_.path / "primary";
    ro_ = dir_.path / "ro";
    origin_ = dir_.path / "origin";
    for (const auto& p : {primary_, ro_, origin_}) fs::create_directories(p);
    write_manifest();
  }

  // The node manifest: the primary disk, the read-only disk, and what `extra` adds.
  void write_manifest(const Json& extra = Json::object(), std::optional<double> budget_gb = std::nullopt) {
    Json primary{{"hostPath", primary_.string()}};
    // Without a budget the key is left out entirely, so only a test that passes one works under a
    // limit.
    if (budget_gb) primary["budgetGb"] = *budget_gb;
    Json m{{"schemaVersion", 2},
           {"image", ""},
           {"dataRoot", "/data"},
           {"cacheDisks", Json::array({primary, Json{{"hostPath", ro_.string()}, {"readOnly", true}}})}};
    // Extra keys are set last and replace a key of the same name. The file is rewritten whole, so
    // a later call without extras drops what an earlier one added.
    for (const auto& [k, v] : extra.items()) m[k] = v;
    test::write_text(dir_.path / "manifest.json", m.dump());
  }
  Json path_origin() const { return Json{{"sharedOrigin", {{"kind", "path"}, {"hostPath", origin_.string()}}}}; }

  // A request with waits cut down for tests: failed transfers are retried after about a
  // millisecond and given up after two failed attempts. Change the tuning on the returned value
  // when a test needs more.
  StageModelRequest request(ModelRef m) {
    StageModelRequest r;
    r.node_id = "node-1";
    r.manifest_path = dir_.path / "manifest.json";
    r.outbound = q_.first;
    r.model = std::move(m);
    r.tuning.retry.backoff_base = 1ms;
    r.tuning.retry.max_failed_attempts = 2;
    r.tuning.advice_wait = 5s;
    r.tuning.origin_retry_delay = 10ms;
    return r;
  }

  fs::path repo() const { return primary_ / "hub" / "models--org--a"; }
  // Parsing runs without exceptions. A missing marker reads as empty text and gives a discarded
  // value, so check the file's existence when absence is the point.
  Json marker() const {
    auto text = read_all(cache::repo_lock_path(repo()));
    return Json::parse(text, nullptr, false);
  }
  // The details of the "staging_model" activity events sent so far.
  std::vector<std::string> drain_details() {
    std::vector<std::string> out;
    // Empties the queue, dropping messages of other types on the way. A second call therefore sees
    // only what was sent after the first, and a test that also needs other message types must read
    // the queue itself.
    while (auto m = q_.second.try_receive()) {
      if (m->type != "worker:activity") continue;
      std::string text = m->payload.dump();
      // Takes the value out of the serialized payload, wherever the key is nested. The 10 is the
      // length of `"detail":"`, and the text runs to the next quote, which suits details that
      // contain none.
      auto at = text.find("\"detail\":\"");
      if (at != std::string::npos) out.push_back(text.substr(at + 10, text.find('"', at + 10) - at - 10));
    }
    return out;
  }

  test::TempDir dir_;
  fs::path primary_, ro_, origin_;
  std::pair<OutboundSender, OutboundReceiver> q_ = OutboundQueue::make(4096);
};

// Gives failed assertions a readable reason. The failure class is optional and is shown only when
// the error carries one.
std::string describe(const Result<StagedModel, StageError>& r) {
  if (r) return "ok";
  return r.error().message + (r.error().failure_class ? " [class " + std::to_string(*r.error().failure_class) + "]" : "");
}

// A referenced read-only cache holding the model is linked (hard links), wins over
// a plan (the peer is never asked), and is marked "extra"; a second staging finds
// the model present and verified and only touches it.
TEST_F(StageModelTest, LinksFromAReferencedCacheBeforeAnyPlan) {
  const Files files{{"config.json", "{\"a\":1}"}, {"w/model.bin", std::string(70000, 'm')}};
  make_repo(ro_, "org/a", kRev, files);
  test::ServedFiles peer;
  // The peer's config.json is 7 generated bytes, not the cached content. Had the plan been used,
  // the content check below would show it as well as the peer's request log.
  const auto served = peer.add_file("config.json", 7);
  auto req = request(model(true, kRev));
  req.model.manifest = manifest_of(files);
  req.plan = ModelSourcePlan{{test::plan_entry("config.json", served, {peer_source(peer, "node-b")})}};

  auto r = block_on(stage_model(req));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r->target_dir, primary_.string());
  EXPECT_EQ(r->container_path, "/root/.cache/huggingface");
  EXPECT_TRUE(peer.peer->requests().empty());
  for (const auto& [rel, content] : files) EXPECT_EQ(read_all(repo() / "snapshots" / kRev / rel), content) << rel;
  struct stat st {};
  ASSERT_EQ(::stat((repo() / "snapshots" / kRev / "w/model.bin").c_str(), &st), 0);
  // stat follows links to the file that holds the data. A count of 2 or more means the same inode
  // is also reachable elsewhere; a copy would have a count of 1.
  EXPECT_GE(st.st_nlink, 2u);  // linked, not copied
  const Json m = marker();
  EXPECT_EQ(m["source"], "extra");
  EXPECT_EQ(m["revision"], kRev);
  EXPECT_EQ(m["repo"], "org/a");
  EXPECT_FALSE(fs::exists(cache::path_with_suffix(repo(), ".staging-tmp")));
  // This drain also clears the queue, so that `later` below holds only the events of the second
  // staging.
  const auto details = drain_details();
  EXPECT_NE(std::find(details.begin(), details.end(), "linking from referenced cache"), details.end());

  // Present and verified: touched, nothing rewritten.
  const std::string marker_text = read_all(cache::repo_lock_path(repo()));
  // Sets the directory's time to 1000 seconds after the epoch. Any touch moves it far past that,
  // so the check does not depend on clock resolution.
  struct timeval old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(repo().c_str(), old), 0);
  auto again = block_on(stage_model(req));
  ASSERT_TRUE(again.ok()) << describe(again);
  ASSERT_EQ(::stat(repo().c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_EQ(read_all(cache::repo_lock_path(repo())), marker_text);
  const auto later = drain_details();
  EXPECT_EQ(std::find(later.begin(), later.end(), "linking from referenced cache"), later.end());
}

// With an exact revision, a referenced cache at another revision is no link source.
TEST_F(StageModelTest, ReferencedCacheAtAnotherRevisionIsNotLinked) {
  make_repo(ro_, "org/a", kRev, {{"config.json", "{}"}});
  // Not downloadable, no plan and no origin: the referenced cache is the only possible source, so
  // the refusal shows that its revision was compared.
  auto r = block_on(stage_model(request(model(false, kRev2))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Model \"org/a\" (source hub) cannot be downloaded by this worker and is absent from the shared origin "
            "cache. Stage it on the controller (Models → Import / Download) so the shared cache holds it, then "
            "relaunch.");
  EXPECT_FALSE(r.error().failure_class);
  EXPECT_FALSE(fs::exists(repo()));
}

// A repository directory the worker did not make is never written into.
TEST_F(StageModelTest, UnownedDestinationIsLeftAlone) {
  // The referenced cache could serve this request, so the refusal can only come from the
  // destination, which exists without a marker.
  make_repo(ro_, "org/a", kRev, {{"config.json", "{}"}});
  test::write_text(repo() / "notes.txt", "the operator's");
  auto r = block_on(stage_model(request(model(false))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "refusing to write into a model cache not owned by GPU Zorvane");
  EXPECT_EQ(read_all(repo() / "notes.txt"), "the operator's");
  // A refused staging must not leave a marker either, since the next run would take it as proof of
  // ownership and write into the operator's directory.
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo())));
}

// When no source may be used, each case has its own text; nothing is created.
TEST_F(StageModelTest, MessagesWhenNoSourceMayBeUsed) {
  struct Row {
    const char* what;
    bool downloadable;
    bool direct;
    bool shared_target;
    Json extra;  // manifest additions
    std::string message;
  };
  // The address is never meant to be mounted: a shared target needs a mounted path, so this row is
  // refused by the origin's kind.
  const Json nfs{{"sharedOrigin", {{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", "/x"}}}};
  const std::vector<Row> rows = {
      {"direct download", true, true, false, Json::object(),
       "Model \"org/a\" requires an immutable controller source plan"},
      {"downloadable, no origin", true, false, false, Json::object(),
       "Model \"org/a\" requires an immutable controller source plan"},
      {"downloadable, origin without the model", true, false, false, path_origin(),
       "Model \"org/a\" is absent from the shared origin and no immutable source plan was supplied"},
      {"not downloadable", false, false, false, path_origin(),
       "Model \"org/a\" (source hub) cannot be downloaded by this worker and is absent from the shared origin "
       "cache. Stage it on the controller (Models → Import / Download) so the shared cache holds it, then "
       "relaunch."},
      {"shared target on NFS", true, false, true, nfs,
       "Shared downloads require a writable mounted-path origin on this node"},
      {"shared target without origin", true, false, true, Json::object(),
       "Shared downloads require a writable mounted-path origin on this node"},
  };
  for (const auto& row : rows) {
    // The manifest is written again for each row because the request carries only its path. Rows
    // without extras thus also lose the origin of the row before.
    write_manifest(row.extra);
    auto req = request(model(row.downloadable));
    req.direct_download = row.direct;
    req.shared_target = row.shared_target;
    auto r = block_on(stage_model(req));
    ASSERT_FALSE(r.ok()) << row.what;
    EXPECT_EQ(r.error().message, row.message) << row.what;
    EXPECT_FALSE(r.error().failure_class) << row.what;
    EXPECT_FALSE(fs::exists(repo())) << row.what;
  }

  // Goes back to the plain manifest, then removes the primary disk it names, so that the missing
  // destination is the only thing wrong.
  write_manifest();
  fs::remove_all(primary_);
  auto r = block_on(stage_model(request(model(true))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Models destination \"" + primary_.string() + "\" is not readable by the worker.");
}

// The plan's own checks refuse it before any transfer, in their order.
TEST_F(StageModelTest, PlanChecksRefuseBeforeAnyTransfer) {
  test::ServedFiles peer;
  const auto served = peer.add_file("a.bin", 100);
  const ModelSourcePlanFile good = test::plan_entry("a.bin", served, {peer_source(peer, "node-b")});
  // Changes one thing in a copy of the valid entry. Each such row then has a single fault, and its
  // message shows which check caught it.
  auto with = [&](auto change) {
    ModelSourcePlanFile f = good;
    change(f);
    return f;
  };
  struct Row {
    std::optional<std::string> revision;
    std::vector<ModelSourcePlanFile> files;
    std::string error;
  };
  // The two short revisions differ on purpose: `kRev.substr(1)` has 39 digits and fails on length,
  // while adding "g" restores 40 characters and fails on the digit. The digest rows work the same
  // way, with 40 digits under sha256 and then one non-hexadecimal character at the right length.
  const std::vector<Row> rows = {
      {std::nullopt, {good}, "a per-file source plan requires an exact model revision"},
      {kRev, {}, "source plan contains no files"},
      {kRev.substr(1), {good}, "source plan revision must be a 40- or 64-character hexadecimal value"},
      {kRev.substr(1) + "g", {good}, "source plan revision must be a 40- or 64-character hexadecimal value"},
      {kRev, {with([](auto& f) { f.rel_path = "../a.bin"; })},
       "invalid source plan file path: expected a canonical relative path"},
      {kRev, {good, good}, "source plan repeats file a.bin"},
      {kRev, {with([](auto& f) { f.sources.clear(); })}, "source plan file a.bin has no sources"},
      {kRev, {with([](auto& f) { f.integrity.digest = std::string(40, 'a'); })},
       "source plan file a.bin has an invalid sha256 digest"},
      {kRev, {with([](auto& f) { f.integrity.digest[5] = 'x'; })}, "source plan file a.bin has an invalid sha256 digest"},
      {kRev, {with([](auto& f) {
         // The digest keeps its 64 sha256 digits while the algorithm now asks for the 40 of a
         // SHA-1, so the length must be judged by the algorithm.
         f.integrity.algorithm = ModelFileIntegrity::Algorithm::GitBlobSha1;
       })},
       "source plan file a.bin has an invalid git-blob-sha1 digest"},
  };
  for (const auto& row : rows) {
    auto req = request(model(true, row.revision));
    req.plan = ModelSourcePlan{row.files};
    auto r = block_on(stage_model(req));
    ASSERT_FALSE(r.ok()) << row.error;
    EXPECT_EQ(r.error().message, "Model \"org/a\" immutable source plan failed: " + row.error);
    EXPECT_FALSE(r.error().failure_class) << row.error;
  }
  // Checked once after all rows: none of the refusals above may have contacted the peer.
  EXPECT_TRUE(peer.peer->requests().empty());
  // A 64-digit revision given only through the manifest's root hash is accepted.
  auto req = request(model(true));
  // The manifest describes the very file the plan delivers, so its root hash can serve as the
  // revision and the finished snapshot still passes verification.
  const cache::weights::WeightsManifest m = manifest_of({{"a.bin", read_all(served)}});
  req.model.manifest = m;
  req.plan = ModelSourcePlan{{good}};
  auto r = block_on(stage_model(req));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(cache::resolve_repo_revision(repo()), m.root_sha256);
}

// Files from two peers and the upstream, one of them resumed from what an earlier
// run left: the snapshot, refs/main, the marker labelled by the kind that delivered
// the most bytes, and the staging directory gone.
TEST_F(StageModelTest, PlanFromPeersAndUpstreamPublishesTheSnapshot) {
  test::ServedFiles a, b, up;
  fs::create_directories(fs::path(a.served) / "w");
  fs::create_directories(fs::path(b.served) / "w");
  const auto a1 = a.add_file("w/one.bin", 3 * 1048576 + 5, 1);
  const auto a2 = a.add_file("two.bin", 2 * 1048576, 2);
  const auto b1 = b.add_file("w/three.bin", 1048576 + 7, 3);
  const auto u1 = up.add_file("config.json", 300, 4);
  // This address serves config.json, yet it is also listed as the second source of `w/one.bin`.
  // Falling through to it would bring 300 wrong bytes, so that file can only succeed through its
  // peer.
  ModelSourceRef upstream{ModelSourceRef::Kind::Upstream, {}, {}, {}, up.peer->url("/config.json")};
  auto req = request(model(true, kRev));
  req.plan = ModelSourcePlan{{
      test::plan_entry("w/one.bin", a1, {peer_source(a, "node-a"), upstream}),
      test::plan_entry("two.bin", a2, {peer_source(a, "node-a")}),
      test::plan_entry("w/three.bin", b1, {peer_source(b, "node-b")}),
      test::plan_entry("config.json", u1, {upstream}),
  }};
  // What an earlier run left of one file.
  const fs::path staging = primary_ / "hub" / ".staging-tmp" / "models--org--a" / kRev;
  {
    // The staged part is the true first 1048576 bytes of the file. A resumed transfer keeps them,
    // so wrong bytes here would spoil the digest of the finished file.
    const std::string head = read_all(a1).substr(0, 1048576);
    test::write_text(staging / "w/one.bin", head);
  }
  auto r = block_on(stage_model(req));
  ASSERT_TRUE(r.ok()) << describe(r);
  for (const auto& [rel, path] : std::vector<std::pair<std::string, std::string>>{
           {"w/one.bin", a1}, {"two.bin", a2}, {"w/three.bin", b1}, {"config.json", u1}}) {
    EXPECT_EQ(test::sha256sum_of((repo() / "snapshots" / kRev / rel).string()), test::sha256sum_of(path)) << rel;
  }
  EXPECT_EQ(cache::resolve_repo_revision(repo()), kRev);
  // The upstream delivers only the 300 bytes of config.json and the peers send several MiB, so the
  // label is "peer" by a wide margin.
  EXPECT_EQ(marker()["source"], "peer");
  EXPECT_FALSE(fs::exists(staging));
  bool resumed = false;
  for (const auto& q : a.peer->requests()) {
    // The range must begin exactly at the staged length. A request for the whole file, or from
    // another offset, does not count as resuming.
    if (q.path.find("one.bin") != std::string::npos && q.range && q.range->starts_with("bytes=1048576-")) resumed = true;
  }
  EXPECT_TRUE(resumed);
  for (const auto& q : a.peer->requests()) EXPECT_EQ(q.authorization, "Bearer grant-node-a");
}

// Every planned file already in the exact revision's snapshot while refs/main names
// another revision: nothing is fetched, the plan's revision becomes current and the
// staging is labelled "upstream".
TEST_F(StageModelTest, PlannedFilesAlreadyInTheSnapshotAreReused) {
  test::ServedFiles peer;
  const auto served = peer.add_file("a.bin", 5000);
  const std::string content = read_all(served);
  make_repo(primary_, "org/a", kRev2, {{"old.bin", "old"}});
  // The wanted snapshot sits beside the current one: `refs/main` still names kRev2 from the line
  // above, so the reuse must look into the snapshot of the exact revision and not follow the ref.
  test::add_linked_file(repo(), kRev, "a.bin", content);
  // An existing marker, even an empty object, makes the repository the worker's own. Without it
  // the destination would be refused.
  test::write_text(cache::repo_lock_path(repo()), "{}");
  auto req = request(model(true, kRev));
  req.plan = ModelSourcePlan{{test::plan_entry("a.bin", served, {peer_source(peer, "node-b")})}};
  auto r = block_on(stage_model(req));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_TRUE(peer.peer->requests().empty());
  EXPECT_EQ(cache::resolve_repo_revision(repo()), kRev);
  // No byte was delivered by any source, and `plan_source_label(0, 0, 0)` gives "upstream".
  EXPECT_EQ(marker()["source"], "upstream");
}

// A present model that fails verification: kept and refused without an alternative
// source or without the ownership marker; re-staged from the plan when both hold.
TEST_F(StageModelTest, PresentModelFailingVerification) {
  test::ServedFiles peer;
  const auto served = peer.add_file("a.bin", 4096);
  const std::string good = read_all(served);
  // The bad file has the expected size of 4096 bytes, so only hashing its content can reveal the
  // damage.
  make_repo(primary_, "org/a", kRev, {{"a.bin", std::string(4096, 'x')}});
  auto req = request(model(true, kRev));
  req.model.manifest = manifest_of({{"a.bin", good}});

  auto r = block_on(stage_model(req));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("Model \"org/a\" failed manifest verification: ")) << r.error().message;
  EXPECT_TRUE(r.error().failure_class);
  EXPECT_TRUE(fs::exists(repo() / "snapshots" / kRev / "a.bin"));

  req.plan = ModelSourcePlan{{test::plan_entry("a.bin", served, {peer_source(peer, "node-b")})}};
  // A plan is now at hand but the marker is still missing. The answer stays the same and the peer
  // is not asked, because replacing the files needs ownership as well.
  auto unowned = block_on(stage_model(req));
  ASSERT_FALSE(unowned.ok());
  EXPECT_TRUE(unowned.error().message.starts_with("Model \"org/a\" failed manifest verification: "));
  EXPECT_TRUE(peer.peer->requests().empty());

  // Adds the one condition still missing. The request is unchanged, so the marker alone turns the
  // refusal into a new staging.
  test::write_text(cache::repo_lock_path(repo()), "{}");
  auto restaged = block_on(stage_model(req));
  ASSERT_TRUE(restaged.ok()) << describe(restaged);
  EXPECT_EQ(read_all(repo() / "snapshots" / kRev / "a.bin"), good);
  EXPECT_EQ(marker()["source"], "peer");
}

// The whole repository from a mounted-path origin, announced and labelled "copy".
TEST_F(StageModelTest, CopiesFromAMountedPathOrigin) {
  const Files files{{"config.json", "{}"}, {"w/model.bin", std::string(3 * 1048576 + 1, 'q')}};
  make_repo(origin_, "org/a", kRev, files);
  write_manifest(path_origin());
  // The model is not downloadable, which rules out a plan's sources but not a copy from the
  // origin.
  auto req = request(model(false));
  req.model.manifest = manifest_of(files);
  auto r = block_on(stage_model(req));
  ASSERT_TRUE(r.ok()) << describe(r);
  for (const auto& [rel, content] : files) EXPECT_EQ(read_all(repo() / "snapshots" / kRev / rel), content) << rel;
  EXPECT_EQ(marker()["source"], "copy");
  const auto details = drain_details();
  EXPECT_NE(std::find(details.begin(), details.end(), "copying from shared cache"), details.end());

  // Into the shared target itself: the origin is the target, nothing to copy from.
  auto shared = request(model(false));
  // The origin now serves as the destination. It already holds the model and the manifest matches,
  // so the staging succeeds there without a source and reports the origin as its target folder.
  shared.shared_target = true;
  shared.model.manifest = manifest_of(files);
  auto s = block_on(stage_model(shared));
  ASSERT_TRUE(s.ok()) << describe(s);
  EXPECT_EQ(s->target_dir, origin_.string());
}

// The operator's cancellation while a peer sends ends the staging within a chunk
// with the plain text; the next source is never asked.
TEST_F(StageModelTest, CancellationMidFileEndsTheStaging) {
  test::ServedFiles slow, up;
  const auto path = slow.add_file("big.bin", 16 * 1048576, 9);
  // The upstream serves a file made with the same size and seed, so it would be a valid second
  // source. That it is never asked shows that a cancellation is not handled like a failed source.
  up.add_file("big.bin", 16 * 1048576, 9);
  // The file is 64 times the rate set here, which leaves ample time for the cancellation to land
  // in the middle of it.
  slow.peer->set_faults(Json{{"*", {{"rate", 262144}}}});
  ModelSourceRef upstream{ModelSourceRef::Kind::Upstream, {}, {}, {}, up.peer->url("/big.bin")};
  auto req = request(model(true, kRev));
  req.plan = ModelSourcePlan{{test::plan_entry("big.bin", path, {peer_source(slow, "node-s"), upstream})}};
  req.operation = std::make_shared<StageOperation>(nullptr, 4);
  const fs::path partial = primary_ / "hub" / ".staging-tmp" / "models--org--a" / kRev / "big.bin";

  std::optional<Result<StagedModel, StageError>> result;
  std::uint64_t at_cancel = 0, at_end = 0;
  auto run = [&]() -> awaitable<void> {
    // The lambda is a named local because a coroutine lambda keeps its captures in the closure
    // object, not in the coroutine frame. `body` must outlive the task, which the join below
    // guarantees.
    auto body = [&]() -> awaitable<void> { result = co_await stage_model(req); };
    auto task = spawn("staging", body());
    // Waits up to about 10 seconds (1000 rounds of 10 ms) for the first bytes on disk. Cancelling
    // earlier would test a staging that had not begun to receive.
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::exists(partial, ec) && fs::file_size(partial, ec) > 0) break;
      co_await sleep_for(10ms);
    }
    std::error_code ec;
    at_cancel = fs::file_size(partial, ec);
    req.operation->cancel();
    // The size may be read for the last time only after the join, when the staging can no longer
    // write.
    co_await task.join();
    at_end = fs::file_size(partial, ec);
  };
  block_on(run());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "Model transfer cancelled by the operator");
  EXPECT_FALSE(result->error().failure_class);
  EXPECT_GT(at_cancel, 0u);
  // This also proves that the partial file is still there: for a missing file `file_size` returns
  // the largest value, which would fail here.
  EXPECT_LT(at_end, 16u * 1048576);
  // Up to 1 MiB may still arrive after the cancellation, for the chunk under way. The subtraction
  // is unsigned, so a file that shrank would wrap to a huge number and fail too.
  EXPECT_LE(at_end - at_cancel, 1048576u);
  EXPECT_TRUE(up.peer->requests().empty());
  EXPECT_FALSE(fs::exists(repo()));
}

// Eviction before a staging on a cache over its budget: the model a running managed
// container names on its command line is never offered, even when the controller
// names it; the others go as the controller says, and the inventory follows.
TEST_F(StageModelTest, EvictionSparesWhatARunningContainerUses) {
  GPUZ_REQUIRE_ENGINE(engine);
  // The "infer-" prefix makes the container count as managed, and the process id keeps parallel
  // runs from sharing a name.
  const std::string name = "infer-stage-census-" + std::to_string(::getpid());
  test::ContainerCleanup cleanup{engine, {name}};
  // The model's directory name stands only in a shell comment. That is enough, because the census
  // searches the command text and does not interpret it.
  engine.docker_ok({"run", "-d", "--network", "host", "--name", name, engine.image, "sh", "-c",
                    "sleep 300 # serving models--org--a"});
  test::EnvGuard env;
  env.set("DOCKER_HOST", engine.docker_host);
  env.unset("GPUZ_ENGINE_RUNTIME");

  // Both models are alike: 20000 bytes, owned, and equally old. The running container is then the
  // only reason to treat org/a differently from org/b.
  for (const char* id : {"org/a", "org/b"}) {
    make_repo(primary_, id, kRev, {{"w.bin", std::string(20000, id[4])}});
    const fs::path r = primary_ / "hub" / cache::hub_repo_dir_name(id);
    test::write_text(cache::repo_lock_path(r), "{}");
    struct timeval old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(r.c_str(), old), 0);
  }
  // The model to stage comes from the read-only disk, so the staging can succeed by itself once
  // the eviction is settled.
  make_repo(ro_, "org/c", kRev, {{"w.bin", std::string(10000, 'c')}});
  write_manifest(Json::object(), 0.000001);  // about 1 KiB

  Json advice;
  std::vector<std::string> types;
  auto run = [&]() -> awaitable<Result<StagedModel, StageError>> {
    auto controller = [&]() -> awaitable<void> {
      // Plays the controller for up to about 10 seconds (2000 rounds of 5 ms) and stops after
      // answering the first request. Messages taken here are gone from the queue, so their types
      // are noted for the check at the end.
      for (int i = 0; i < 2000 && advice.is_null(); ++i) {
        while (auto m = q_.second.try_receive()) {
          types.push_back(m->type);
          if (m->type != "worker:eviction_advice_request") continue;
          advice = m->payload;
          // The request id is echoed so that the answer reaches the waiting staging. The answer
          // allows org/a although it was not offered: its survival then rests on the worker's own
          // list and not on the controller's restraint.
          complete_eviction_advice(Json{{"requestId", advice["requestId"]},
                                        {"allowed", Json::array({Json{{"hfRepo", "org/a"}}, Json{{"hfRepo", "org/b"}}})}});
        }
        co_await sleep_for(5ms);
      }
    };
    // The controller must be running before the staging is awaited; otherwise nobody would answer
    // and the staging would wait out its advice time.
    auto answering = spawn("controller", controller());
    auto r = co_await stage_model(request(model(false, std::nullopt, "org/c")));
    co_await answering.join();
    co_return r;
  };
  auto r = block_on(run());
  ASSERT_TRUE(r.ok()) << describe(r);
  ASSERT_FALSE(advice.is_null()) << "no eviction advice request was sent";
  std::vector<std::string> offered;
  for (const auto& c : advice["candidates"]) offered.push_back(c["hfRepo"]);
  // Exactly one candidate: org/a is held back by the census, and org/c is not yet in the primary
  // cache.
  EXPECT_EQ(offered, std::vector<std::string>{"org/b"});
  EXPECT_TRUE(fs::exists(primary_ / "hub" / "models--org--a" / "snapshots" / kRev / "w.bin"));
  EXPECT_FALSE(fs::exists(primary_ / "hub" / "models--org--b"));
  EXPECT_TRUE(fs::exists(primary_ / "hub" / "models--org--c" / "snapshots" / kRev / "w.bin"));
  while (auto m = q_.second.try_receive()) types.push_back(m->type);
  EXPECT_NE(std::find(types.begin(), types.end(), "worker:models_event"), types.end());
}

TEST(StageModelNfs, FromTheGaneshaOriginInsideItsNamespace) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  // The filter must keep matching the name of the disabled test below. A renamed test would no
  // longer be picked up by this one.
  test::expect_disabled_tests_pass_in_netns(svc.get("NFS_NETNS"), "StageModelTest.DISABLED_Nfs*");
}

// Inside the ganesha's namespace: the whole repository over NFS ("copy"), and a
// plan whose only source is the origin ("origin").
TEST_F(StageModelTest, DISABLED_NfsOriginCopyAndPlanOrigin) {
  auto svc = test::test_service("nfs");
  ASSERT_TRUE(svc.ok()) << svc.failure;
  // The folder below the export carries the process id, so that runs sharing the NFS service do
  // not touch each other's files.
  const std::string name = "stage-model-" + std::to_string(::getpid());
  const fs::path exported = fs::path(svc.get("NFS_EXPORT")) / name;
  // A destructor does the removal because a failed ASSERT leaves the test at once. Errors are
  // ignored there, since a destructor must not throw.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{exported};
  const Files files{{"config.json", "{}"}, {"w/model.bin", std::string(9 * 1048576 + 3, 'n')}};
  make_repo(exported, "org/a", kRev, files);
  const std::string planned(2 * 1048576 + 11, 'p');
  // The plan gets a repository of its own. Nothing staged by the first half can then satisfy it,
  // and the bytes must come from the origin.
  make_repo(exported, "org/p", kRev, {{"a.bin", planned}});
  write_manifest(Json{{"sharedOrigin",
                       {{"kind", "nfs"},
                        {"host", "127.0.0.1"},
                        {"export", svc.get("NFS_EXPORT")},
                        {"subpath", name},
                        {"nfsPort", 2049},
                        {"mountPort", 20048}}}});

  auto req = request(model(false));
  req.model.manifest = manifest_of(files);
  req.tuning.origin_timings.portmapper_port = 9;  // both ports are given
  auto r = block_on(stage_model(req));
  ASSERT_TRUE(r.ok()) << describe(r);
  for (const auto& [rel, content] : files) EXPECT_EQ(read_all(repo() / "snapshots" / kRev / rel), content) << rel;
  EXPECT_EQ(marker()["source"], "copy");
  EXPECT_FALSE(fs::exists(cache::path_with_suffix(repo(), ".staging-tmp")));

  auto plan = request(model(true, kRev, "org/p"));
  plan.tuning.origin_timings.portmapper_port = 9;
  ModelSourcePlanFile f;
  f.rel_path = "a.bin";
  f.size_bytes = planned.size();
  f.integrity.digest = test::sha256_hex(planned);
  // A default-built reference is an origin reference, as the "origin" label in the marker
  // confirms. It needs no address because the node manifest already names the origin.
  f.sources = {ModelSourceRef{}};
  plan.plan = ModelSourcePlan{{f}};
  auto p = block_on(stage_model(plan));
  ASSERT_TRUE(p.ok()) << describe(p);
  const fs::path prepo = primary_ / "hub" / "models--org--p";
  EXPECT_EQ(read_all(prepo / "snapshots" / kRev / "a.bin"), planned);
  EXPECT_EQ(Json::parse(read_all(cache::repo_lock_path(prepo)))["source"], "origin");
}

// Dropping the staging while a peer sends releases what it held: the hub watcher's
// suppression, the disk reservation and the transfer.
TEST_F(StageModelTest, DroppingTheTaskReleasesWhatItHeld) {
  test::ServedFiles slow;
  const auto path = slow.add_file("big.bin", 16 * 1048576, 3);
  slow.peer->set_faults(Json{{"*", {{"rate", 262144}}}});
  auto req = request(model(true, kRev));
  req.plan = ModelSourcePlan{{test::plan_entry("big.bin", path, {peer_source(slow, "node-s")})}};
  const fs::path partial = primary_ / "hub" / ".staging-tmp" / "models--org--a" / kRev / "big.bin";
  // Reads how many stagings currently suppress the watcher for this repository, with no entry
  // counting as 0. The lock is held only inside the call, so it is never kept across a suspension
  // in `run`.
  auto active = [] {
    auto st = cache::watch_registry().state.lock();
    auto it = st->active.find("models--org--a");
    return it == st->active.end() ? 0u : it->second;
  };
  const auto key = cache::disk_reservation_key(primary_);
  ASSERT_TRUE(key.has_value());
  // Reservations are counted per device for the whole process, so the test compares with this
  // starting value and does not expect zero.
  const std::uint64_t reserved_before = cache::reserved_disk_bytes(key->device);

  unsigned active_during = 0;
  std::uint64_t reserved_during = 0, size_at_drop = 0, size_later = 0;
  auto run = [&]() -> awaitable<void> {
    auto body = [&]() -> awaitable<void> { (void)co_await stage_model(req); };
    auto task = spawn("staging", body());
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::exists(partial, ec) && fs::file_size(partial, ec) > 0) break;
      co_await sleep_for(10ms);
    }
    // Both values are sampled while bytes are arriving. Without them the final checks would also
    // pass for a staging that had never held anything.
    active_during = active();
    reserved_during = cache::reserved_disk_bytes(key->device);
    // Unlike the operator's cancellation, abort drops the coroutine where it is suspended. Its
    // resources can then be released only by destructors, and this test guards that path.
    task.abort();
    co_await task.join();
    std::error_code ec;
    size_at_drop = fs::file_size(partial, ec);
    // Leaves time for a transfer that outlived the task to show itself by making the partial file
    // grow.
    co_await sleep_for(300ms);
    size_later = fs::file_size(partial, ec);
  };
  block_on(run());
  EXPECT_EQ(active_during, 1u);
  EXPECT_GT(reserved_during, reserved_before);
  EXPECT_EQ(active(), 0u);
  EXPECT_EQ(cache::reserved_disk_bytes(key->device), reserved_before);
  EXPECT_EQ(size_later, size_at_drop);  // nothing writes on after the drop
}

TEST(StageModelHelpers, LabelsRevisionsAndSnapshotSizes) {
  // The counts are bytes from peers, the origin and the upstream, in that order. A tie goes
  // against the peers: (5, 5, 0) gives "origin" and (5, 0, 5) "upstream", while 6 against 5 and 5
  // gives "peer".
  EXPECT_EQ(plan_source_label(0, 0, 0), "upstream");
  EXPECT_EQ(plan_source_label(5, 5, 0), "origin");
  EXPECT_EQ(plan_source_label(5, 0, 5), "upstream");
  EXPECT_EQ(plan_source_label(6, 5, 5), "peer");
  EXPECT_EQ(plan_source_label(0, 1, 0), "origin");

  ModelRef m = model(true);
  // The exact revision is the explicit one if given, else the manifest's root hash, else none. The
  // three checks add these one after the other.
  EXPECT_FALSE(model_exact_revision(m));
  m.manifest = manifest_of({{"a", "b"}});
  EXPECT_EQ(model_exact_revision(m), m.manifest->root_sha256);
  m.revision = kRev;
  EXPECT_EQ(model_exact_revision(m), kRev);

  test::TempDir dir;
  const fs::path repo = dir.path / "models--org--a";
  test::add_linked_file(repo, kRev, "d/x.bin", "12345");
  fs::create_directories(repo / "snapshots" / kRev / "sub");
  EXPECT_EQ(planned_file_size_in_snapshot(repo, kRev, "d/x.bin"), 5u);
  // A directory has no planned size and counts as absent, just like a missing file.
  EXPECT_FALSE(planned_file_size_in_snapshot(repo, kRev, "sub"));
  // The path would resolve to the existing file, but it leaves the snapshot on the way and is
  // refused for that alone.
  EXPECT_FALSE(planned_file_size_in_snapshot(repo, kRev, "../" + kRev + "/d/x.bin"));
  EXPECT_FALSE(planned_file_size_in_snapshot(repo, kRev2, "d/x.bin"));
  ModelSourcePlanFile have{"d/x.bin", 5, {}, {}}, shorter{"d/x.bin", 4, {}, {}}, absent{"y", 1, {}, {}};
  // A file counts as present when its size matches. `have` carries no digest and still passes,
  // while `shorter` names the same file with 4 bytes instead of 5 and is reported missing. The
  // result keeps the plan's order.
  auto missing = missing_planned_files(repo, kRev, {have, shorter, absent});
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].size_bytes, 4u);
  EXPECT_EQ(missing[1].rel_path, "y");
}

}  // namespace

namespace {

// Every entry below `dir` (relative path, and "-> target" for a link), links not
// followed.
std::map<std::string, std::string> entries_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    // The link test comes first because `is_directory` follows links: a link to a folder would
    // otherwise be listed as "dir" and its target lost.
    out[rel] = it->is_symlink() ? "-> " + fs::read_symlink(it->path()).string()
                                : (it->is_directory() ? "dir" : read_all(it->path()));
  }
  return out;
}

}  // namespace

// Links planted where a plan staging writes (each level of the staging folder,
// a folder of the snapshot) never carry its writes or its clean-up elsewhere:
// a staging level is made a real folder, a snapshot link is a publish conflict.
TEST_F(StageModelTest, PlantedLinksNeverLeadTheStagingOutside) {
  test::ServedFiles up;
  fs::create_directories(fs::path(up.served) / "w");
  const auto served = up.add_file("w/x.bin", 70000, 5);
  const fs::path hub = primary_ / "hub";
  const fs::path staging_tmp = hub / ".staging-tmp";
  struct Row {
    const char* what;
    fs::path link;  // made a link to the outside folder
    std::string error;  // "" when the staging succeeds
  };
  const std::vector<Row> rows = {
      {"the staging folder", staging_tmp, ""},
      {"the repository's staging level", staging_tmp / "models--org--a", ""},
      {"the revision's staging level", staging_tmp / "models--org--a" / kRev, ""},
      {"a folder of a staged file", staging_tmp / "models--org--a" / kRev / "w", ""},
      {"a folder of the snapshot", repo() / "snapshots" / kRev / "w",
       "Model \"org/a\" immutable source plan failed: publish conflict: destination file w/x.bin is not a regular "
       "file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    // Starts each row clean. `remove_all` deletes a planted link itself and does not enter its
    // target, so the folder of the previous row is not harmed. The marker is removed by its own
    // path.
    fs::remove_all(hub, ec);
    fs::remove(cache::repo_lock_path(repo()), ec);
    // The outside folder holds what each level would name, so that a write or a
    // removal through the link would show.
    test::TempDir outside;
    test::write_text(outside.path / "canary", "keep");
    test::write_text(outside.path / kRev / "w" / "canary", "keep");
    test::write_text(outside.path / "w" / "canary", "keep");
    const auto before = entries_below(outside.path);
    if (row.link.string().find("/snapshots/") != std::string::npos) {
      // An owned repository whose snapshot folder leads outside.
      fs::create_directories(row.link.parent_path());
      // Ownership is needed to get as far as publishing. Without the marker the staging would be
      // refused earlier, and the snapshot link would go untested.
      test::write_text(cache::repo_lock_path(repo()), R"({"hfRepo":"org/a"})");
    }
    // Only the parents are made. The last part must not exist yet, or creating the link would
    // throw.
    fs::create_directories(row.link.parent_path());
    fs::create_symlink(outside.path, row.link);

    auto req = request(model(true, kRev));
    req.plan = ModelSourcePlan{
        {test::plan_entry("w/x.bin", served, {ModelSourceRef{ModelSourceRef::Kind::Upstream, {}, {}, {}, up.peer->url("/w/x.bin")}})}};
    auto r = block_on(stage_model(req));
    // Checked for both outcomes and before the result is looked at, so damage outside is reported
    // even when the staging failed unexpectedly.
    EXPECT_EQ(entries_below(outside.path), before);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << describe(r);
      EXPECT_EQ(test::sha256sum_of((repo() / "snapshots" / kRev / "w" / "x.bin").string()), test::sha256sum_of(served));
      // Nothing of this repository is left in the staging folder.
      EXPECT_FALSE(fs::exists(fs::symlink_status(staging_tmp / "models--org--a")));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, row.error);
      // On a conflict the link itself must survive too: the staging reports it and neither follows
      // nor replaces it.
      EXPECT_TRUE(fs::is_symlink(row.link));
    }
  }
}
