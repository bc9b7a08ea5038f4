// The origin's write procedures, as one table against nfs-ganesha (what lands on
// disk) and the scripted fault server (what goes over the wire). The table runs
// in a child that joined the ganesha's network namespace; the fault servers it
// starts listen on that namespace's loopback.
#include "cache/origin/nfs/write.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/co_test.hpp"
#include "support/standins/nfs_fault_server.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace gpuz::cache::nfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The DISABLED_ prefix keeps the table out of ordinary runs, where the namespace would be wrong.
// The filter must match the suite name below, or the child finds no table to run.
TEST(NfsWrites, AgainstGaneshaAndTheFaultServer) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  test::expect_disabled_tests_pass_in_netns(svc.get("NFS_NETNS"), "NfsWritesInside.DISABLED_*");
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// a missing file fails a comparison with real content.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fault server's calls as short words: "CREATE how0 mode644", "WRITE 0+300 s2".
std::string wire(const test::NfsFaultServer& server) {
  std::string out;
  for (const auto& c : server.calls()) {
    const std::string proc = c["proc"];
    std::string word = proc;
    if (proc == "CREATE" || proc == "MKDIR") {
      if (!c["how"].is_null()) word += fmt::format(" how{}", c["how"].get<int>());
      const auto& sattr = c["sattr"];
      // Printed in octal to match the usual notation: 420 becomes 644.
      word += sattr["mode"].is_null() ? std::string(" mode-unset") : fmt::format(" mode{:o}", sattr["mode"].get<int>());
      // No expected string contains this suffix, so setting any attribute besides the mode fails
      // the row. The suffix for differing WRITE data works the same way.
      if (sattr["others"].get<bool>()) word += " and-more-attributes";
    } else if (proc == "WRITE") {
      word += fmt::format(" {}+{} s{}", c["offset"].get<std::uint64_t>(), c["count"].get<std::uint32_t>(),
                          c["stable"].get<int>());
      if (c["data"] != c["count"]) word += " data-differs-from-count";
    } else if (proc == "COMMIT") {
      word += fmt::format(" {}+{}", c["offset"].get<std::uint64_t>(), c["count"].get<std::uint32_t>());
    } else if (proc == "MNT") {
      // Mounting belongs to opening the session, not to the write under test. Skipping here also
      // avoids a stray separator.
      continue;
    } else if (c.contains("name")) {
      // Reached by calls such as LOOKUP and REMOVE; CREATE and MKDIR are handled above and show no
      // name.
      word += " " + c["name"].get<std::string>();
    }
    out += (out.empty() ? "" : ", ") + word;
  }
  return out;
}

std::string outcome(const Result<void, std::string>& r) { return r ? "ok" : r.error(); }

// The permission bits as the server's file system holds them, in octal.
std::string mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link would not be followed to its target.
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  // The mask drops the file type bits: 0100644 becomes 644.
  return fmt::format("{:o}", st.st_mode & 07777);
}

TEST(NfsWritesInside, DISABLED_Table) {
  auto svc = test::test_service("nfs");
  ASSERT_TRUE(svc.ok()) << svc.failure;
  // The process id gives each run its own folder on the shared export. The same name is later
  // passed to nfs_service_origin, so the sessions' root and the folder checked on disk are the
  // same place.
  const std::string name = fmt::format("w{}", ::getpid());
  const fs::path dir = fs::path(svc.get("NFS_EXPORT")) / name;
  fs::create_directories(dir);
  // Ten bytes, so that writing "abc" from offset 0 must leave "abc3456789" if the file is not
  // truncated.
  test::write_text(dir / "longer", "0123456789");
  fs::create_directories(dir / "existing");
  test::write_text(dir / "doomed", "x");

  OriginTimings quick;
  quick.mount_attempt = 2s;
  // The "no answer after 1s" texts in the table come from this value; change them together.
  quick.call = 1s;
  quick.close = 1s;
  quick.portmapper_port = 9;  // both ports are given
  const std::string data300(300, 'd');
  std::string big;
  // 200000 bytes in 65536-byte chunks make three full writes and one of 3392. The pattern repeats
  // every 23 bytes, which does not divide the chunk size, so a chunk landing at another chunk's
  // offset changes the content.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>('a' + i % 23));

  using Body = std::function<awaitable<std::string>(OriginSession&)>;
  // Builds the body for rows that only write one file. A write_size of 0 keeps the size the
  // session was opened with.
  auto write_all = [](std::string n, std::string bytes, std::uint32_t write_size = 0) -> Body {
    // The name and bytes are captured by value because write_all has returned long before the body
    // runs. The coroutine reads them through the closure, which the table keeps alive until
    // block_on returns.
    return [n, bytes, write_size](OriginSession& s) -> awaitable<std::string> {
      if (write_size) s.write_size = write_size;
      co_return outcome(co_await nfs_write_all(s, s.root, n, bytes));
    };
  };
  struct Row {
    const char* what;
    // An empty list is not the same as none: it starts the fault server without extra fault flags.
    std::optional<std::vector<std::string>> fault;  // none: ganesha
    Body body;
    std::string expect;  // a final "*" matches any rest
    // Compared only for fault rows; ganesha rows leave it empty.
    std::string wire;                                        // the fault server's calls
    // Called only for ganesha rows. The default does nothing, since calling an empty std::function
    // would throw.
    std::function<void()> on_disk = [] {};                   // ganesha's folder afterwards
  };
  // Ganesha rows share one folder and run in order, so each uses its own names or leaves a shared
  // one as it was. WRITE asks for FILE_SYNC, shown as s2; a reply with a lower level must bring a
  // COMMIT, and 0+0 covers the whole file. With --write-max 100, 300 bytes go as 0+300, 100+200
  // and 200+100, each request offering all that remains. The --silent-proc values are NFSv3
  // procedure numbers.
  const std::vector<Row> rows = {
      {"empty data makes an empty file", std::nullopt, write_all("empty", ""), "ok", "",
       [&] {
         EXPECT_TRUE(fs::is_regular_file(dir / "empty"));
         EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
         EXPECT_EQ(mode_of(dir / "empty"), "644");
       }},
      {"empty data sends only the CREATE", std::vector<std::string>{}, write_all("empty", ""), "ok",
       "CREATE how0 mode644"},
      {"over a longer file: written from 0, not shortened", std::nullopt, write_all("longer", "abc"), "ok", "",
       [&] { EXPECT_EQ(file_text(dir / "longer"), "abc3456789"); }},
      {"chunks of the session's write size", std::nullopt, write_all("big", big, 65536), "ok", "",
       [&] { EXPECT_EQ(file_text(dir / "big"), big); }},
      {"FILE_SYNC replies: no COMMIT", std::vector<std::string>{}, write_all("f", data300), "ok",
       "CREATE how0 mode644, WRITE 0+300 s2"},
      {"100 of 300 accepted: the rest from 100", std::vector<std::string>{"--write-max", "100"},
       write_all("f", data300), "ok", "CREATE how0 mode644, WRITE 0+300 s2, WRITE 100+200 s2, WRITE 200+100 s2"},
      {"count 0 ends it", std::vector<std::string>{"--write-zero"}, write_all("f", data300),
       "nfs origin write: server accepted zero bytes", "CREATE how0 mode644, WRITE 0+300 s2"},
      {"UNSTABLE replies: a COMMIT after each WRITE",
       std::vector<std::string>{"--write-committed", "0", "--write-max", "200"}, write_all("f", data300), "ok",
       "CREATE how0 mode644, WRITE 0+300 s2, COMMIT 0+0, WRITE 200+100 s2, COMMIT 0+0"},
      {"DATA_SYNC replies: a COMMIT too", std::vector<std::string>{"--write-committed", "1"},
       write_all("f", data300), "ok", "CREATE how0 mode644, WRITE 0+300 s2, COMMIT 0+0"},
      {"CREATE without a handle: one LOOKUP", std::vector<std::string>{"--create-without-handle"},
       write_all("f", "abc"), "ok", "CREATE how0 mode644, LOOKUP f, WRITE 0+3 s2"},
      {"MKDIR without a handle and nothing found", std::vector<std::string>{"--create-without-handle"},
       [](OriginSession& s) -> awaitable<std::string> {
         // The reply carries no handle, so one LOOKUP follows; it finds nothing, and the call must
         // report an error rather than succeed without a handle.
         auto r = co_await nfs_mkdir(s, s.root, "newdir");
         co_return r ? std::string("made") : r.error();
       },
       "nfs origin mkdir newdir: no handle returned", "MKDIR mode755, LOOKUP newdir"},
      {"MKDIR of an existing name", std::nullopt,
       [](OriginSession& s) -> awaitable<std::string> {
         auto made = co_await nfs_mkdir(s, s.root, "fresh");
         // A failure of the first MKDIR is returned under the name "fresh", so it cannot pass for
         // the expected error about "existing".
         if (!made) co_return made.error();
         auto r = co_await nfs_mkdir(s, s.root, "existing");
         co_return r ? std::string("made") : r.error();
       },
       "nfs origin mkdir existing: NFS3ERR_EXIST", "",
       [&] {
         EXPECT_TRUE(fs::is_directory(dir / "fresh"));
         EXPECT_EQ(mode_of(dir / "fresh"), "755");
       }},
      {"REMOVE of a missing name succeeds; an existing one goes", std::nullopt,
       [](OriginSession& s) -> awaitable<std::string> {
         // The server has no such name, yet the call must report success, which makes a repeated
         // removal harmless.
         auto gone = co_await nfs_remove(s, s.root, "absent");
         if (!gone) co_return gone.error();
         co_return outcome(co_await nfs_remove(s, s.root, "doomed"));
       },
       "ok", "", [&] { EXPECT_FALSE(fs::exists(dir / "doomed")); }},
      {"REMOVE of a directory names the status", std::nullopt,
       [](OriginSession& s) -> awaitable<std::string> { co_return outcome(co_await nfs_remove(s, s.root, "existing")); },
       "nfs origin remove existing: NFS3ERR_*", "", [&] { EXPECT_TRUE(fs::is_directory(dir / "existing")); }},
      {"FSSTAT figures", std::vector<std::string>{"--tbytes", "1099511627776", "--abytes", "536870912000"},
       [](OriginSession& s) -> awaitable<std::string> {
         auto f = co_await nfs_fsstat(s, s.root);
         if (!f) co_return f.error();
         // The three sizes differ, so swapped fields would show. The flags set only the total and
         // available bytes; the free figure, half the total, comes from the fault server itself.
         co_return fmt::format("{} {} {} {}", f->status, f->tbytes, f->fbytes, f->abytes);
       },
       "0 1099511627776 549755813888 536870912000", "FSSTAT"},
      {"CREATE never answered", std::vector<std::string>{"--silent-proc", "8"}, write_all("f", "abc"),
       "nfs origin create: no answer after 1s", "CREATE how0 mode644"},
      {"WRITE never answered", std::vector<std::string>{"--silent-proc", "7"}, write_all("f", "abc"),
       "nfs origin write: no answer after 1s", "CREATE how0 mode644, WRITE 0+3 s2"},
      {"COMMIT never answered", std::vector<std::string>{"--silent-proc", "21", "--write-committed", "0"},
       write_all("f", "abc"), "nfs origin commit: no answer after 1s", "CREATE how0 mode644, WRITE 0+3 s2, COMMIT 0+0"},
      {"REMOVE never answered", std::vector<std::string>{"--silent-proc", "12"},
       [](OriginSession& s) -> awaitable<std::string> { co_return outcome(co_await nfs_remove(s, s.root, "f")); },
       "nfs origin remove: no answer after 1s", "REMOVE f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Created anew for each fault row, so its call list holds that row's calls alone.
    std::unique_ptr<test::NfsFaultServer> server;
    SharedOriginNfs origin;
    if (row.fault) {
      auto flags = *row.fault;
      flags.push_back("--log-calls");
      server = std::make_unique<test::NfsFaultServer>(flags);
      // ASSERT leaves the whole test, so later rows do not run and the folder on the export is not
      // removed.
      ASSERT_NE(server->port(), 0) << server->log();
      origin = server->origin();
    } else {
      origin = test::nfs_service_origin(svc, name);
    }
    auto s = block_on(open_origin_session(origin, quick));
    ASSERT_TRUE(s.ok()) << s.error();
    const std::string got = block_on(row.body(s.value()));
    // Closed before the checks, so a mismatch does not leave the session open. The move gives the
    // session up; nothing may use s after this.
    block_on(close_origin_session(std::move(s).value()));
    if (row.expect.ends_with("*")) {
      // The server picks the status; the text names whichever it is.
      EXPECT_TRUE(got.starts_with(row.expect.substr(0, row.expect.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, row.expect);
    }
    if (server) {
      EXPECT_EQ(wire(*server), row.wire) << server->log();
    } else {
      row.on_disk();
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing and failing the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace gpuz::cache::nfs
