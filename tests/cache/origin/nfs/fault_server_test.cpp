// The origin client against the scripted fault server (tests/fakes/nfs/), on
// loopback, with the waits shortened.
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/seed.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/origin/nfs/stripe.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "support/co_test.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/standins/nfs_fault_server.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace gpuz::cache::nfs {
namespace {

using namespace std::chrono_literals;

using FaultServer = test::NfsFaultServer;

OriginTimings quick() {
  OriginTimings t;
  t.mount_attempt = 1s;
  t.call = 1s;
  t.close = 1s;
  return t;
}

awaitable<Result<OriginSession, std::string>> open_quick(const SharedOriginNfs& o) {
  return open_origin_session(o, quick());
}

TEST(NfsFaults, OpeningAgainstMisbehavingServers) {
  struct Row {
    const char* what;
    std::vector<std::string> flags;
    bool portmapper;  // leave the ports to the portmapper (the fault server's port)
    std::string error;  // empty: opens
    std::uint32_t read_size = 0;
    std::uint32_t write_size = 0;
  };
  const std::string hint =
      " (the server offers no NFSv3 service \xe2\x80\x94 it may be NFSv4-only; declare an already-mounted path instead)";
  const std::vector<Row> rows = {
      {"no answer at all", {"--silent"}, false, "nfs origin: nfs://127.0.0.1/export did not answer after 1s"},
      {"MOUNT not offered", {"--mount-unavail"}, false,
       "nfs origin: mount nfs://127.0.0.1/export failed: MNT: RPC not accepted: PROG_UNAVAIL" + hint},
      {"NFS only in version 4", {"--nfs-mismatch"}, false,
       "nfs origin: mount nfs://127.0.0.1/export failed: NFS service: RPC not accepted: PROG_MISMATCH (server "
       "offers versions 4 to 4)" + hint},
      {"portmapper knows no MOUNT 3", {"--getport", "0"}, true,
       "nfs origin: mount nfs://127.0.0.1/export failed: portmapper: MOUNT version 3 over TCP is not registered "
       "(PROG_UNAVAIL)" + hint},
      {"FSINFO never answered", {"--silent-proc", "19"}, false, "", 262144, 262144},
      {"FSINFO rtmax above 1 MiB", {"--rtmax", "4194304", "--wtmax", "65536"}, false, "", 1048576, 65536},
      {"FSINFO rtmax 0", {"--rtmax", "0", "--wtmax", "0"}, false, "", 262144, 262144},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FaultServer server(row.flags);
    ASSERT_NE(server.port(), 0) << server.log();
    auto origin = server.origin();
    OriginTimings t = quick();
    if (row.portmapper) {
      origin.nfsPort.reset();
      origin.mountPort.reset();
      t.portmapper_port = server.port();
    }
    auto s = block_on(open_origin_session(origin, t));
    if (row.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->read_size, row.read_size);
      EXPECT_EQ(s->write_size, row.write_size);
      block_on(close_origin_session(std::move(s).value()));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), row.error);
    }
  }
}

TEST(NfsFaults, ListingsAndReadsAgainstMisbehavingServers) {
  struct Row {
    const char* what;
    std::vector<std::string> flags;
    // Runs against an open session; gives the failure text or "" with checks done.
    std::function<awaitable<std::string>(OriginSession&)> body;
    std::string expect;
  };
  auto list = [](OriginSession& s) -> awaitable<std::string> {
    auto r = co_await read_origin_dir(s, s.root);
    if (!r) co_return r.error();
    std::string names;
    for (const auto& e : r.value()) names += fmt::format("{}:{}:{};", e.name, e.kind, e.size);
    co_return names;
  };
  auto read = [](std::uint64_t offset, std::uint64_t length) {
    return [offset, length](OriginSession& s) -> awaitable<std::string> {
      auto r = co_await read_origin_file_exact(s, "file-handle", offset, length);
      if (!r) co_return r.error();
      std::string want;
      for (std::uint64_t i = offset; i < offset + length; ++i) want.push_back(static_cast<char>((i * 7 + 3) % 251));
      co_return r.value() == want ? "read ok" : "read wrong bytes";
    };
  };
  const std::vector<Row> rows = {
      {"pages without progress", {"--readdir", "noprogress"}, list, "nfs origin readdir: server made no progress"},
      {"a page of dots with a new cookie is followed", {"--readdir", "dots"}, list, "file:1:3000;dir:2:4096;"},
      {"entries without attributes are asked for them", {"--readdir", "noattrs"}, list, "file:1:3000;dir:2:4096;"},
      {"short READs are continued", {"--read-max", "1000"}, read(0, 3000), "read ok"},
      {"short READs in one fragment each are continued", {"--read-max", "1000", "--whole-records"}, read(0, 3000),
       "read ok"},
      {"a range ending at the end of the file", {}, read(1000, 2000), "read ok"},
      {"end of file before the range is complete", {"--file-data", "2990"}, read(0, 3000),
       "origin file ended before the planned size"},
      {"end of file before the range is complete, one fragment", {"--file-data", "2990", "--whole-records"},
       read(0, 3000), "origin file ended before the planned size"},
      {"more data than asked for", {"--read-overlong"}, read(0, 3000),
       "nfs origin read: reply cannot be decoded: reply holds an opaque of 3008 bytes where at most 3000 belong"},
      {"more data than asked for, one fragment", {"--read-overlong", "--whole-records"}, read(0, 3000),
       "nfs origin read: reply cannot be decoded: reply holds an opaque of 3008 bytes where at most 3000 belong"},
      {"a count that differs from the data", {"--read-count-off"}, read(0, 3000),
       "nfs origin read: reply cannot be decoded: read reply's count differs from its data"},
      {"a count that differs from the data, one fragment", {"--read-count-off", "--whole-records"}, read(0, 3000),
       "nfs origin read: reply cannot be decoded: read reply's count differs from its data"},
      {"a length of 0 sends nothing", {"--silent-proc", "6"}, read(5, 0), "read ok"},
      {"READ never answered", {"--silent-proc", "6"}, read(0, 10), "nfs origin read: no answer after 1s"},
      {"READDIRPLUS never answered", {"--silent-proc", "17"}, list, "nfs origin readdirplus: no answer after 1s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FaultServer server(row.flags);
    ASSERT_NE(server.port(), 0) << server.log();
    auto s = block_on(open_quick(server.origin()));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(block_on(row.body(s.value())), row.expect);
    block_on(close_origin_session(std::move(s).value()));
  }
}

// The bytes the fault server's "file" holds from `offset` on.
std::string served(std::uint64_t offset, std::uint64_t length) {
  std::string want;
  for (std::uint64_t i = offset; i < offset + length; ++i) want.push_back(static_cast<char>((i * 7 + 3) % 251));
  return want;
}

std::string local_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Several READs in flight on one session, answered last first and short: every
// byte lands in its place, through the exact reader and through the striped
// reader over several files (one of them empty, one resumed).
TEST(NfsFaults, PipelinedReadsAnsweredOutOfOrderAndShort) {
  const std::uint64_t size = 2'500'000;
  // Replies in two fragments are joined before their data is placed; a reply in
  // one fragment has its data taken from the connection straight to its place.
  // One that trickles in is waited for to its last byte, the last READ's too,
  // with nothing behind it on the connection.
  const std::vector<std::vector<std::string>> servers = {
      {"--reorder", "--rtmax", "65536"},
      {"--reorder", "--rtmax", "65536", "--read-max", "40000"},
      {"--reorder", "--rtmax", "65536", "--whole-records"},
      {"--reorder", "--rtmax", "65536", "--read-max", "40001", "--whole-records"},
      {"--reorder", "--rtmax", "65536", "--trickle", "16384"},
      {"--rtmax", "65536", "--read-max", "40001", "--trickle", "5000"},
  };
  for (auto flags : servers) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(flags, " ")));
    for (const char* f : {"--file-size", "--file-data"}) {
      flags.push_back(f);
      flags.push_back(std::to_string(size));
    }
    FaultServer server(flags);
    ASSERT_NE(server.port(), 0) << server.log();
    auto s = block_on(open_quick(server.origin()));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s->read_size, 65536u);
    auto exact = block_on(read_origin_file_exact(s.value(), "file-handle", 1000, 300'000));
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_TRUE(exact.value() == served(1000, 300'000));
    // Past the end of the file: the READs in flight beyond it end the read.
    auto beyond = block_on(read_origin_file_exact(s.value(), "file-handle", size - 100'000, 200'000));
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), kEndedEarly);
    block_on(close_origin_session(std::move(s).value()));

    test::TempDir dir;
    test::write_text(dir.path / "resumed", served(0, 5000));
    StripedReadsInput in;
    in.origin = server.origin();
    in.timings = quick();
    std::uint64_t received = 0;
    auto count = [&](std::string_view, std::uint64_t n) { received += n; };
    in.parts.push_back({dir.path / "whole", count, "file-handle", 0, size});
    in.parts.push_back({dir.path / "empty", count, "file-handle", 0, 0});
    in.parts.push_back({dir.path / "resumed", count, "file-handle", 5000, 1'500'000});
    // The digests are fed each part's range in file order, whatever order the
    // stripes came in.
    auto whole_digest = std::make_shared<Digest>();
    auto resumed_digest = std::make_shared<Digest>();
    in.parts[0].digest = whole_digest;
    in.parts[2].digest = resumed_digest;
    // More files than are read side by side: the later ones take the place of
    // those done, their digests still fed in file order.
    const std::vector<std::uint64_t> more_lengths = {size, 1'800'000, 1'200'000, 400'000};
    std::vector<std::shared_ptr<Digest>> more_digests;
    for (std::size_t k = 0; k < more_lengths.size(); ++k) {
      in.parts.push_back({dir.path / fmt::format("more-{}", k), count, "file-handle", 0, more_lengths[k]});
      more_digests.push_back(std::make_shared<Digest>());
      in.parts.back().digest = more_digests.back();
    }
    std::uint64_t more = 0;
    for (const auto length : more_lengths) more += length;
    auto r = block_on(striped_origin_read_parts(std::move(in)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(received, size + 1'500'000 - 5000 + more);
    for (std::size_t k = 0; k < more_lengths.size(); ++k) {
      const std::string want = served(0, more_lengths[k]);
      EXPECT_TRUE(local_text(dir.path / fmt::format("more-{}", k)) == want) << k;
      EXPECT_EQ(more_digests[k]->finish_hex(), test::sha256_hex(want)) << k;
    }
    EXPECT_TRUE(local_text(dir.path / "whole") == served(0, size));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "empty"));
    EXPECT_EQ(std::filesystem::file_size(dir.path / "empty"), 0u);
    EXPECT_TRUE(local_text(dir.path / "resumed") == served(0, 1'500'000));
    EXPECT_EQ(whole_digest->finish_hex(), test::sha256_hex(served(0, size)));
    EXPECT_EQ(resumed_digest->finish_hex(), test::sha256_hex(served(5000, 1'500'000 - 5000)));
  }
}

// The striped reader takes its replies on the blocking pool, the exact reader in
// a task: against the same misbehaving server both fail with the same text.
TEST(NfsFaults, StripedAndExactReadsFailAlike) {
  struct Row {
    const char* what;
    std::vector<std::string> flags;
    std::string expect;
  };
  const std::string overlong =
      "nfs origin read: reply cannot be decoded: reply holds an opaque of 3008 bytes where at most 3000 belong";
  const std::string count_off = "nfs origin read: reply cannot be decoded: read reply's count differs from its data";
  const std::vector<Row> rows = {
      {"READ never answered", {"--silent-proc", "6"}, "nfs origin read: no answer after 1s"},
      {"end of file before the range is complete", {"--file-data", "2990"}, std::string(kEndedEarly)},
      {"end of file after short READs", {"--file-data", "2990", "--read-max", "1000"}, std::string(kEndedEarly)},
      {"end of file, one fragment", {"--file-data", "2990", "--whole-records"}, std::string(kEndedEarly)},
      {"more data than asked for", {"--read-overlong"}, overlong},
      {"more data than asked for, one fragment", {"--read-overlong", "--whole-records"}, overlong},
      {"a count that differs from the data", {"--read-count-off"}, count_off},
      {"a count that differs from the data, one fragment", {"--read-count-off", "--whole-records"}, count_off},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FaultServer server(row.flags);
    ASSERT_NE(server.port(), 0) << server.log();
    auto s = block_on(open_quick(server.origin()));
    ASSERT_TRUE(s.ok()) << s.error();
    auto exact = block_on(read_origin_file_exact(s.value(), "file-handle", 0, 3000));
    block_on(close_origin_session(std::move(s).value()));
    ASSERT_FALSE(exact.ok());
    EXPECT_EQ(exact.error(), row.expect);

    test::TempDir dir;
    StripedReadsInput in;
    in.origin = server.origin();
    in.timings = quick();
    in.parts.push_back({dir.path / "striped", nullptr, "file-handle", 0, 3000});
    auto striped = block_on(striped_origin_read_parts(std::move(in)));
    ASSERT_FALSE(striped.ok());
    EXPECT_EQ(striped.error(), row.expect);
  }
}

// A seeded file goes up as UNSTABLE WRITEs, several in flight, with one COMMIT; a
// server whose write verifier changed before the COMMIT (it restarted) gets the
// file again as a new one, and after a second restart the file is removed rather
// than left for a later run to take as complete.
TEST(NfsFaults, SeedUploadsArePipelinedAndCommittedOnce) {
  test::TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  test::write_text(dir.path / "up" / "weights", content);
  struct Row {
    const char* what;
    std::vector<std::string> flags;
    std::string outcome;
    std::size_t writes;
    std::size_t commits;
    std::size_t removes;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"short WRITEs answered out of order", {"--write-max", "700"}, "ok", 10, 1, 0, false},
      {"one restart: written again", {"--commit-restarts", "1"}, "ok", 10, 2, 1, false},
      {"two restarts: removed",
       {"--commit-restarts", "2"},
       "nfs origin commit weights: the server restarted twice while the file was written; run the seed again",
       10, 2, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto flags = row.flags;
    for (const char* f : {"--reorder", "--log-calls", "--wtmax", "1000"}) flags.push_back(f);
    FaultServer server(flags);
    ASSERT_NE(server.port(), 0) << server.log();
    auto s = block_on(open_quick(server.origin()));
    ASSERT_TRUE(s.ok()) << s.error();
    auto up = block_on(seed_local_tree(s.value(), dir.path / "up", s->root, nullptr, 0));
    EXPECT_EQ(up ? std::string("ok") : up.error().text, row.outcome);
    std::size_t unstable = 0;
    for (const auto& c : server.calls()) unstable += c["proc"] == "WRITE" && c["stable"] == 0 ? 1 : 0;
    EXPECT_EQ(server.count("WRITE"), row.writes);
    EXPECT_EQ(unstable, row.writes);
    EXPECT_EQ(server.count("COMMIT"), row.commits);
    EXPECT_EQ(server.count("REMOVE"), row.removes);
    if (!row.removed) {
      auto back = block_on(read_origin_file_exact(s.value(), "new-weights", 0, content.size()));
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_TRUE(back.value() == content);
    }
    block_on(close_origin_session(std::move(s).value()));
  }
}

// The two ways a server loses what a seed wrote: the COMMIT after a whole file's
// last WRITE lost with the data it took UNSTABLE, or a restart part way through.
struct RestartRow {
  const char* what;
  std::size_t size;
  std::vector<std::string> flags;
};
const std::vector<RestartRow>& restart_rows() {
  static const std::vector<RestartRow> rows = {
      {"the COMMIT after the last WRITE lost", 5000, {"--wtmax", "1000", "--lose-unstable", "1"}},
      {"cut off at the 19th WRITE of 20 MiB", (20 << 20) + 1000, {"--restart-at-write", "19"}},
  };
  return rows;
}

// A server that restarts between two attempts of a seed loses what it had taken
// UNSTABLE and not committed, the sizes kept. The next attempt's COMMIT answers
// another write verifier than the first attempt's WRITEs got, so the file goes up
// again whole: whether the first attempt had brought it to its full size (only
// its COMMIT was lost) or was cut off part way (a resume would start past bytes
// that are now zeros).
TEST(NfsFaults, AServerRestartBetweenSeedAttemptsLosesNothing) {
  for (const auto& row : restart_rows()) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const std::string content = served(0, row.size);
    test::write_text(dir.path / "up" / "weights", content);
    auto flags = row.flags;
    for (const char* f : {"--log-calls", "--write-committed", "0"}) flags.push_back(f);
    FaultServer server(flags);
    ASSERT_NE(server.port(), 0) << server.log();
    SeedUploadLedger ledger;
    std::vector<std::string> outcomes;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto s = block_on(open_quick(server.origin()));
      ASSERT_TRUE(s.ok()) << s.error();
      auto up = block_on(seed_local_tree(s.value(), dir.path / "up", s->root, nullptr, 0, &ledger));
      outcomes.push_back(up ? std::string("ok") : up.error().text);
      block_on(close_origin_session(std::move(s).value()));
    }
    ASSERT_EQ(server.count("RESTART"), 1u) << server.log();
    EXPECT_NE(outcomes[0], "ok");
    EXPECT_EQ(outcomes[1], "ok");
    auto s = block_on(open_quick(server.origin()));
    ASSERT_TRUE(s.ok()) << s.error();
    auto back = block_on(read_origin_file_exact(s.value(), "new-weights", 0, content.size()));
    block_on(close_origin_session(std::move(s).value()));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back.value() == content) << "the origin's file differs from the local one";
  }
}

// Across seed commands only the list of files a COMMIT confirmed counts. A node
// dies before a file's COMMIT was answered, and the server loses what it took
// UNSTABLE (the sizes kept) and restarts with another write verifier: the next
// command, with a ledger of its own, writes the file again from its start, whether
// it stands at its full size or short; the command after that finds it on the list
// and sends nothing.
TEST(NfsFaults, ASeedCommandAfterANodeDiedTrustsOnlyWhatACommitConfirmed) {
  for (const auto& row : restart_rows()) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const std::string content = served(0, row.size);
    test::write_text(dir.path / "up" / "weights", content);
    auto flags = row.flags;
    for (const char* f : {"--log-calls", "--write-committed", "0"}) flags.push_back(f);
    FaultServer server(flags);
    ASSERT_NE(server.port(), 0) << server.log();
    // One seed command: a ledger of its own, the list read from the folder.
    auto command = [&]() -> std::string {
      auto s = block_on(open_quick(server.origin()));
      if (!s) return s.error();
      SeedUploadLedger ledger;
      auto list = block_on(read_seed_confirmed(s.value(), s->root));
      if (!list) return list.error();
      ledger.confirmed = std::move(list).value();
      auto up = block_on(seed_local_tree(s.value(), dir.path / "up", s->root, nullptr, 0, &ledger));
      block_on(close_origin_session(std::move(s).value()));
      return up ? std::string("ok") : up.error().text;
    };
    EXPECT_NE(command(), "ok");
    ASSERT_EQ(server.count("RESTART"), 1u) << server.log();
    EXPECT_EQ(command(), "ok");
    const std::size_t writes = server.count("WRITE");
    EXPECT_EQ(command(), "ok");
    EXPECT_EQ(server.count("WRITE"), writes) << "a confirmed file was sent again";
    auto s = block_on(open_quick(server.origin()));
    ASSERT_TRUE(s.ok()) << s.error();
    auto back = block_on(read_origin_file_exact(s.value(), "new-weights", 0, content.size()));
    auto list = block_on(read_origin_file_exact(s.value(), "new-.gpuz-staging-confirmed", 0, 10));
    block_on(close_origin_session(std::move(s).value()));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back.value() == content) << "the origin's file differs from the local one";
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list.value(), "\"weights\"\n");
  }
}

TEST(NfsFaults, AnAbandonedCallClosesItsConnection) {
  FaultServer server({"--silent-proc", "6"});
  ASSERT_NE(server.port(), 0) << server.log();
  auto s = block_on(open_quick(server.origin()));
  ASSERT_TRUE(s.ok()) << s.error();
  auto first = block_on(nfs_read(s.value(), "file-handle", 0, 10));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "nfs origin read: no answer after 1s");
  EXPECT_FALSE(s->nfs->is_open());
  // A later reply can no longer be taken for the next call's.
  auto second = block_on(read_origin_dir(s.value(), s->root));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "nfs origin readdirplus: connection is closed");
}

TEST(NfsFaults, LookupWithoutAttributesCountsAsADirectory) {
  FaultServer server({"--lookup-without-attrs"});
  ASSERT_NE(server.port(), 0) << server.log();
  auto s = block_on(open_quick(server.origin()));
  ASSERT_TRUE(s.ok()) << s.error();
  auto file = block_on(lookup_origin_dir(s.value(), s->root, "file"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file.value(), std::optional<Handle>("file-handle"));
  auto missing = block_on(lookup_origin_dir(s.value(), s->root, "nothing"));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing.value());
  // The link walk asks GETATTR and sees the regular file it is.
  std::vector<Handle> ancestors{s->root};
  std::vector<std::string> components{"file"};
  auto walked = block_on(walk_origin_entry(s.value(), ancestors, s->root, components, 0));
  ASSERT_TRUE(walked.ok()) << walked.error();
  ASSERT_TRUE(walked.value());
  EXPECT_EQ(walked.value()->attributes->type, NF3REG);
  EXPECT_EQ(walked.value()->attributes->size, 3000u);
  block_on(close_origin_session(std::move(s).value()));
}

// A hostile server's hub: every name it lists must be one plain component, every
// link it holds must stay inside the repository, and no listing or walk may go on
// for ever. Each row walks the repository as a whole-repository copy does.
TEST(NfsFaults, AHostileServersRepositoryWalk) {
  struct Row {
    const char* what;
    std::vector<std::string> flags;
    std::string expect;  // the failure, or the tree walked
  };
  auto walk = [](OriginSession& s) -> awaitable<std::string> {
    auto hub = co_await lookup_origin_dir(s, s.root, "hub");
    if (!hub || !*hub) co_return std::string("no hub");
    auto repo = co_await lookup_origin_dir(s, **hub, "models--org--m");
    if (!repo || !*repo) co_return std::string("no repository");
    OriginRepoTree tree;
    auto r = co_await walk_origin_repo(s, **repo, "", tree, 0);
    if (!r) co_return r.error();
    std::string out;
    for (const auto& d : tree.dirs) out += "d:" + d + ";";
    for (const auto& f : tree.files) out += "f:" + f.path + ";";
    for (const auto& l : tree.links) out += "l:" + l.path + "->" + l.target + ";";
    co_return out;
  };
  auto extra = [](const char* kind, const char* name, const char* target = "config.json") {
    return std::vector<std::string>{"--tree", "hub", "--extra-kind", kind, "--extra-name", name, "--link-target",
                                    target};
  };
  const std::vector<Row> rows = {
      {"a plain tree", extra("file", "extra"), "d:refs;f:refs/main;f:config.json;f:extra;"},
      {"a name that climbs", extra("file", "../../escaped"),
       R"(nfs origin readdir: entry name "../../escaped" is not a single path component)"},
      {"an absolute name", extra("file", "/tmp/escaped"),
       R"(nfs origin readdir: entry name "/tmp/escaped" is not a single path component)"},
      {"a name with NUL", extra("file", "a\\0b"),
       R"(nfs origin readdir: entry name "a\0b" is not a single path component)"},
      {"an empty name", extra("file", ""), R"(nfs origin readdir: entry name "" is not a single path component)"},
      {"a link to an absolute path", extra("link", "extra", "/etc/shadow"),
       R"(nfs origin: absolute symlink target refused: "extra")"},
      {"a link above the repository", extra("link", "extra", "../models--org--other/x"),
       R"(nfs origin: symlink escapes the repository: "extra")"},
      {"a link that climbs back in", extra("link", "extra", "refs/../config.json"),
       "d:refs;f:refs/main;f:config.json;l:extra->refs/../config.json;"},
      {"a folder that holds itself is walked once", extra("dir-self", "sub"), "d:refs;f:refs/main;f:config.json;"},
      {"a cookie handed out again", {"--tree", "hub", "--readdir", "repeat"},
       "nfs origin readdir: server repeated cookie 7 without reaching the end"},
      {"4 KiB names without end", {"--tree", "hub", "--readdir", "endless"},
       fmt::format("nfs origin readdir: directory names take more than {} bytes", kMaxListingNameBytes)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FaultServer server(row.flags);
    ASSERT_NE(server.port(), 0) << server.log();
    auto s = block_on(open_quick(server.origin()));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(block_on(walk(s.value())), row.expect);
    block_on(close_origin_session(std::move(s).value()));
  }
}

// Links of a copied repository are followed by whoever reads the copy: a link
// reached through another link must stay inside too.
TEST(NfsOriginLinks, ACopiedRepositorysLinksStayInside) {
  struct Row {
    const char* what;
    std::vector<OriginRepoLink> links;
    std::string expect;  // "" when every link stays inside
  };
  const std::vector<Row> rows = {
      {"a snapshot link into blobs", {{"a/b/f", "../../blobs/x"}}, ""},
      {"a dangling link", {{"a/f", "nothing/here"}}, ""},
      {"a link that climbs out through another link",
       {{"a/b/u", "../../z"}, {"a/b/w", "u/../../../x"}},
       R"(nfs origin: symlink escapes the repository: "a/b/w")"},
      {"a chain that stays inside", {{"deep", "a/b"}, {"a/f", "../deep/../../a/g"}}, ""},
      {"a loop of links", {{"p", "q/x"}, {"q", "p/x"}}, R"(nfs origin: symlink chain too deep: "p")"},
      {"a target with NUL", {{"a/f", std::string("x\0y", 3)}}, R"(nfs origin: symlink target holds NUL: "a/f")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    OriginRepoTree tree;
    tree.dirs = {"a", "a/b", "z"};
    tree.links = row.links;
    auto r = check_origin_repo_links(tree);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), row.expect);
  }
}

}  // namespace
}  // namespace gpuz::cache::nfs
