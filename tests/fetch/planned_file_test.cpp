/*
 * Runs fetch_planned_file against local HTTP servers and a mounted folder, and checks which source
 * delivered, what the error says and what is left in the staging folder. A test makes a plan entry
 * from a reference file and a list of sources, takes a PlanFetchContext from context(), and adds
 * what its case needs: an origin, grant holders with a refresher, or an operation that can be
 * cancelled. Most tests drive the fetch with block_on, which occupies the test's thread, so a
 * controller's reply or a cancellation during the fetch has to come from another thread. Such
 * threads are joined before their results are read.
 */
#include "fetch/peer/file.hpp"

#include "base/task.hpp"
#include "connection/dispatch.hpp"
#include "support/co_test.hpp"
#include "support/standins/file_peer.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace gpuz;
using namespace gpuz::fetch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Forty hex digits, the shape of a Git commit id. The mounted-origin tests also use it as the name
// of the snapshot folder, so the context and the folder have to agree.
const std::string kPlannedRev(40, 'e');

// The URL is the server's root; the fetch appends the planned file's path to it. `grant` is sent
// as the bearer token and is also the key under which a renewable grant's holder is looked up.
ModelSourceRef peer(const test::ServedFiles& s, std::string grant = "g1", std::optional<std::string> node = "node-a") {
  return ModelSourceRef{ModelSourceRef::Kind::Peer, s.peer->url("/"), std::move(grant), std::move(node)};
}
// Unlike a peer, an upstream source carries the complete URL of the one file.
ModelSourceRef upstream(std::string url) { return ModelSourceRef{ModelSourceRef::Kind::Upstream, {}, {}, {}, std::move(url)}; }
ModelSourceRef origin_src() { return ModelSourceRef{}; }

// One failed attempt per source and a 1 ms backoff keep failing sources quick and give one entry
// each in the error text. No origin is set here, so an origin source fails as unavailable unless
// the test adds one.
PlanFetchContext context(const fs::path& staging) {
  PlanFetchContext ctx;
  ctx.staging_dir = staging;
  ctx.hf_repo = "org/m";
  ctx.revision = kPlannedRev;
  ctx.retry.backoff_base = 1ms;
  ctx.retry.max_failed_attempts = 1;
  return ctx;
}

}  // namespace

TEST(PlannedFile, PeerUrlsAndSourceOrder) {
  // Trailing slashes of the base are dropped and the slashes inside the file's path are kept. Dots
  // and dashes are escaped too: "d.json" becomes "d%2Ejson".
  EXPECT_EQ(peer_file_url("http://h:1/m///", "a b/c+d.json"), "http://h:1/m/a%20b/c%2Bd%2Ejson");
  EXPECT_EQ(peer_file_url("http://h:1/m", "model-00001.safetensors"), "http://h:1/m/model%2D00001%2Esafetensors");
  // The name doubles as base URL and node id, so the joined output spells out the order.
  auto p = [](std::string n) { return ModelSourceRef{ModelSourceRef::Kind::Peer, n, "g", n}; };
  auto names = [](const std::vector<ModelSourceRef>& l) {
    std::string out;
    for (const auto& s : l) out += s.kind == ModelSourceRef::Kind::Peer ? s.base_url : std::string(source_kind_name(s.kind));
    return out;
  };
  // Extra peers go in behind the planned peer and ahead of the upstream: {A, U} with {X, Y} gives
  // A, X, Y, upstream. An empty plan stays empty, whatever extra peers are known.
  EXPECT_EQ(names(planned_source_order({p("A"), upstream("U")}, {p("X"), p("Y")})), "AXYupstream");
  EXPECT_EQ(names(planned_source_order({origin_src(), p("A")}, {p("X"), p("Y")})), "originAXY");
  EXPECT_EQ(names(planned_source_order({}, {p("X")})), "");
}

// The sources are tried in order; failures are listed one per attempt, a file that
// fails its digest is deleted, and a good source after them delivers the file.
CO_TEST(PlannedFile, TriesSourcesInOrderAndListsEveryFailure) {
  test::ServedFiles good, bad;
  fs::create_directories(fs::path(good.served) / "w");
  fs::create_directories(fs::path(bad.served) / "w");
  const auto path = good.add_file("w/model.bin", 3 * 1048576 + 11, 5);
  // Equal size leaves the digest as the one thing that can tell the two files apart.
  bad.add_file("w/model.bin", 3 * 1048576 + 11, 6);  // same size, other content
  test::TempDir tmp;
  auto ctx = context(tmp.path);
  {
    auto f = test::plan_entry("w/model.bin", path, {origin_src(), upstream(bad.peer->url("/w/model.bin"))});
    auto r = co_await fetch_planned_file(f, ctx);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().text(),
              "all assigned sources failed for w/model.bin (origin: shared origin is unavailable; upstream integrity "
              "check: sha256 mismatch)");
    EXPECT_EQ(plan_error_failure_class(r.error()), std::optional<std::uint8_t>(8));
    // The next source writes to this same path, so rejected bytes must not stay behind.
    EXPECT_FALSE(fs::exists(tmp.path / "w" / "model.bin"));
  }
  {
    // This peer has no node id and no grant holder; its grant is still sent as it stands, which
    // the authorization check below confirms.
    auto f = test::plan_entry("w/model.bin", path, {upstream(bad.peer->url("/w/model.bin")), peer(good, "g1", std::nullopt)});
    auto r = co_await fetch_planned_file(f, ctx);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().kind, ModelSourceRef::Kind::Peer);
    EXPECT_EQ(test::sha256sum_of((tmp.path / "w" / "model.bin").string()), f.integrity.digest);
    auto reqs = good.peer->requests();
    CO_ASSERT_TRUE(!reqs.empty());
    EXPECT_EQ(reqs[0].path, "/w/model.bin");
    EXPECT_EQ(reqs[0].authorization, std::optional<std::string>("Bearer g1"));
  }
}

// A renewable grant refused once is refreshed through the controller and the
// second download uses the new grant; refused twice, the fetch fails with the
// grant rejection after one refresh.
TEST(PlannedFile, RenewableGrantIsRefreshedOnce) {
  test::ServedFiles s;
  const auto path = s.add_file("cfg.json", 1000, 3);
  test::TempDir tmp;
  auto queue = OutboundQueue::make(8);
  auto ctx = context(tmp.path);
  const std::string g1 = "g1";
  // The key is the grant as written in the plan. It stays "g1" after a refresh, while the holder
  // behind it moves on to "g2".
  ctx.grant_holders[g1] = std::make_shared<PeerGrantHolder>("node-a", "models", "org/m", kPlannedRev, g1);
  ctx.refresher = GrantRefresher{"node-9", queue.first, 5s};
  // The controller: answers the first refresh request with `grant`.
  auto answer = [&queue](std::string grant, int& seen) {
    return std::thread([&queue, grant, &seen] {
      for (int i = 0; i < 1000; ++i) {
        if (auto m = queue.second.try_receive()) {
          ++seen;
          complete_grant_refresh(Json{{"requestId", m->payload["requestId"]}, {"grant", grant}});
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  };
  int seen = 0;
  // The server refuses "g1" alone, so the repeat download with "g2" goes through.
  s.peer->set_faults({{"/cfg.json", {{"reject", {"g1"}}}}});
  auto t = answer("g2", seen);
  auto r = block_on(fetch_planned_file(test::plan_entry("cfg.json", path, {peer(s)}), ctx));
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(ctx.grant_holders[g1]->read_current_grant(), "g2");

  // Without this the file staged by the first half would still be there when the second fetch
  // starts. The holder is replaced for a like reason: the old one already holds "g2".
  fs::remove(tmp.path / "cfg.json");
  ctx.grant_holders[g1] = std::make_shared<PeerGrantHolder>("node-a", "models", "org/m", kPlannedRev, g1);
  // The refreshed grant is refused as well, which leads to the final rejection.
  s.peer->set_faults({{"/cfg.json", {{"reject", {"g1", "g3"}}}}});
  seen = 0;
  auto t2 = answer("g3", seen);
  auto refused = block_on(fetch_planned_file(test::plan_entry("cfg.json", path, {peer(s)}), ctx));
  t2.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(refused.error().text(), "all assigned sources failed for cfg.json (peer: peer transfer grant rejected)");
  EXPECT_EQ(plan_error_failure_class(refused.error().failures.at(0)), std::optional<std::uint8_t>(11));
}

// A mounted-path origin: an oversized partial is discarded and the file copied
// from the start. A cancelled operation ends the fetch before any source.
TEST(PlannedFile, MountedOriginAndCancellation) {
  test::TempDir origin_root, tmp;
  // The layout of a Hugging Face hub cache: "org/m" becomes the folder "models--org--m", with one
  // snapshot folder per revision.
  const fs::path snap = origin_root.path / "hub" / "models--org--m" / "snapshots" / kPlannedRev;
  fs::create_directories(snap);
  test::write_pattern_file((snap / "a.bin").string(), 2 * 1048576 + 3, 9);
  // Seven bytes longer than the real file (2 MiB + 10 against 2 MiB + 3), so it cannot be the
  // start of it. The temporary stream closes at the end of the statement, which puts the bytes on
  // disk before the fetch.
  std::ofstream(tmp.path / "a.bin") << std::string(2 * 1048576 + 10, 'z');
  auto ctx = context(tmp.path);
  ctx.origin = SharedOrigin(SharedOriginPath{origin_root.path.string()});
  auto f = test::plan_entry("a.bin", (snap / "a.bin").string(), {origin_src()});
  auto r = block_on(fetch_planned_file(f, ctx));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().kind, ModelSourceRef::Kind::Origin);
  EXPECT_EQ(test::sha256sum_of((tmp.path / "a.bin").string()), f.integrity.digest);

  test::ServedFiles s;
  const auto path = s.add_file("b.bin", 5000, 1);
  ctx.operation = std::make_shared<StageOperation>(nullptr, 1);
  ctx.operation->cancel();
  // Both sources point at the same server, so its one empty request list shows that neither was
  // asked.
  auto c = block_on(fetch_planned_file(test::plan_entry("b.bin", path, {peer(s), upstream(s.peer->url("/b.bin"))}), ctx));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "Model transfer cancelled by the operator");
  // A cancellation is not a failure of a source and so has no failure class.
  EXPECT_EQ(plan_error_failure_class(c.error()), std::nullopt);
  EXPECT_TRUE(s.peer->requests().empty());
}

// Cancelled while a peer is sending: the download stops, the error is the
// operator's cancellation (no class), and the next source is never asked.
TEST(PlannedFile, CancelledMidFileTriesNoFurtherSource) {
  test::ServedFiles slow, next;
  const auto path = slow.add_file("big.bin", 4 * 1048576, 2);
  next.add_file("big.bin", 4 * 1048576, 2);
  // The file is 16 times the rate (4194304 / 262144), so the cancel after 300 ms lands while the
  // body is still being sent.
  slow.peer->set_faults({{"*", {{"rate", 262144}}}});
  test::TempDir tmp;
  auto ctx = context(tmp.path);
  ctx.operation = std::make_shared<StageOperation>(nullptr, 1);
  auto queue = OutboundQueue::make(256);
  TransferProgressInit init;
  init.node_id = "node-1";
  init.name = "org/m";
  init.outbound = queue.first;
  init.total_bytes = 4 * 1048576;
  init.total_files = 1;
  // Progress and fetch share one operation, so a single cancel() reaches both.
  init.operation = ctx.operation;
  ctx.progress.emplace(std::move(init));
  // The thread owns its own shared pointer to the operation and never touches ctx, which the fetch
  // is using meanwhile.
  std::thread canceller([op = ctx.operation] {
    std::this_thread::sleep_for(300ms);
    op->cancel();
  });
  auto r = block_on(fetch_planned_file(
      test::plan_entry("big.bin", path, {peer(slow), upstream(next.peer->url("/big.bin"))}), ctx));
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Model transfer cancelled by the operator");
  EXPECT_EQ(plan_error_failure_class(r.error()), std::nullopt);
  // This server holds the correct file, so asking it would have made the fetch succeed.
  EXPECT_TRUE(next.peer->requests().empty());
}

// A planned file of 0 bytes (the hub holds many) is staged from every kind of
// source: created empty, then checked against its digest.
TEST(PlannedFile, AnEmptyFileFromUpstreamAndFromAPeer) {
  test::ServedFiles s;
  fs::create_directories(fs::path(s.served) / "sub");
  const auto path = s.add_file("sub/empty.txt", 0);
  test::TempDir tmp;
  auto ctx = context(tmp.path);
  struct Row {
    const char* what;
    ModelSourceRef source;
    ModelSourceRef::Kind kind;
  };
  const std::vector<Row> rows = {
      {"upstream", upstream(s.peer->url("/sub/empty.txt")), ModelSourceRef::Kind::Upstream},
      {"a peer", peer(s), ModelSourceRef::Kind::Peer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Removes the folder along with the file, so the second row cannot pass on the first row's
    // result and the fetch has to create the folder itself.
    fs::remove_all(tmp.path / "sub");
    auto r = block_on(fetch_planned_file(test::plan_entry("sub/empty.txt", path, {row.source}), ctx));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().kind, row.kind);
    // Checked first because file_size throws when the file is missing.
    ASSERT_TRUE(fs::is_regular_file(tmp.path / "sub" / "empty.txt"));
    EXPECT_EQ(fs::file_size(tmp.path / "sub" / "empty.txt"), 0u);
  }
}

// A mounted-path origin's failures say which step failed, each in its own words;
// whatever stands at the partial file's place that is not a file is never
// written through.
TEST(PlannedFile, MountedOriginFailuresNameTheirStep) {
  test::TempDir origin_root, tmp, outside;
  const fs::path snap = origin_root.path / "hub" / "models--org--m" / "snapshots" / kPlannedRev;
  fs::create_directories(snap);
  test::write_pattern_file((snap / "a.bin").string(), 5000, 9);
  // The link in the second row leads here. The digest taken now is compared after each row, so a
  // write through the link would be noticed.
  test::write_pattern_file((outside.path / "target").string(), 100, 3);
  const std::string target_digest = test::sha256sum_of((outside.path / "target").string());
  auto ctx = context(tmp.path);
  ctx.origin = SharedOrigin(SharedOriginPath{origin_root.path.string()});
  // Built while the origin file is intact, since its digest comes from that file. The last row
  // destroys the file, so that row has to stay last.
  auto f = test::plan_entry("a.bin", (snap / "a.bin").string(), {origin_src()});
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string expect;
  };
  // The words after the step's name are the system's texts for EISDIR, ELOOP and ENOENT. ELOOP is
  // what Linux returns when a file is opened without following links and the path is a link.
  const std::vector<Row> rows = {
      {"a folder at the partial file's place", [&] { fs::create_directories(tmp.path / "a.bin" / "x"); },
       "all assigned sources failed for a.bin (origin: open partial file: Is a directory)"},
      {"a link at the partial file's place", [&] { fs::create_symlink(outside.path / "target", tmp.path / "a.bin"); },
       "all assigned sources failed for a.bin (origin: open partial file: Too many levels of symbolic links)"},
      {"the origin file is a dangling link",
       [&] {
         fs::remove(snap / "a.bin");
         fs::create_symlink(snap / "gone", snap / "a.bin");
       },
       "all assigned sources failed for a.bin (origin: read origin file: No such file or directory)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Run right before its own fetch, because the rows put different things at the same path.
    row.arrange();
    auto r = block_on(fetch_planned_file(f, ctx));
    std::error_code ec;
    // Clears the place for the next row, and does so before the ASSERT can leave the test. For a
    // link, remove_all deletes the link and not its target; the error code form does not throw on
    // a file system error.
    fs::remove_all(tmp.path / "a.bin", ec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.expect);
    EXPECT_EQ(test::sha256sum_of((outside.path / "target").string()), target_digest);
  }
}
