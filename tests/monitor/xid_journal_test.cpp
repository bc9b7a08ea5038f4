/*
 * Checks the journal of GPU Xid events from memory to disk and back. Events, covered time spans
 * and losses are kept per GPU, each list under a cap, and what falls out of the event list is
 * recorded as a loss. Reports are cut from that state for the GPUs asked for, while the persisted
 * form is tied to a boot id and is taken back only if its shape is exactly right and the boot is
 * the same. The file tests then cover the atomic write, including its failures. Pushing an event
 * and capping the list are separate calls, and the tests rely on that.
 */
#include "monitor/xid_journal.hpp"

#include "support/process/mount_ns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a journal whose events are one apart in time, starting at first_at. It does not cap the
// list, so a test can ask for more events than the journal would keep.
GpuJournal with_events(int n, std::int64_t first_at = 1000) {
  GpuJournal j;
  for (int i = 0; i < n; ++i) push_xid_event(j, 79, first_at + i);
  return j;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// also fails when the file is missing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(XidJournal, EventRingEvictsIntoMergedLosses) {
  // Exactly the cap of 256 events, at 1000 to 1255: nothing may be evicted yet.
  GpuJournal j = with_events(256);
  cap_xid_events(j);
  EXPECT_TRUE(j.losses.empty());

  push_xid_event(j, 13, 5000);  // the 257th
  cap_xid_events(j);
  ASSERT_EQ(j.events.size(), 256u);
  EXPECT_EQ(j.events.front().at, 1001);
  EXPECT_EQ(j.events.back(), (XidJournalEvent{13, 5000}));
  ASSERT_EQ(j.losses.size(), 1u);
  // The evicted event is the oldest, at 1000, so the loss spans 1000 to 1000 with a count of 1.
  // The next eviction takes 1001 and widens the same loss to 1000 to 1001 with a count of 2.
  EXPECT_EQ(j.losses[0], (XidLoss{1000, 1000, 1, XidLossReason::Evicted}));

  push_xid_event(j, 13, 5001);  // the 258th extends the same loss
  cap_xid_events(j);
  ASSERT_EQ(j.losses.size(), 1u);
  EXPECT_EQ(j.losses[0], (XidLoss{1000, 1001, 2, XidLossReason::Evicted}));

  // An unattributed loss in between: the next eviction starts a new loss.
  record_xid_loss(j, 6000, 6000, XidLossReason::Unattributed);
  // Pushes out the event at 1002. An eviction is merged only into the newest loss, and only if
  // that one is an eviction too, so losses stay in the order they were recorded.
  push_xid_event(j, 13, 5002);
  cap_xid_events(j);
  ASSERT_EQ(j.losses.size(), 3u);
  EXPECT_EQ(j.losses[1].reason, XidLossReason::Unattributed);
  EXPECT_EQ(j.losses[2], (XidLoss{1002, 1002, 1, XidLossReason::Evicted}));
}

TEST(XidJournal, LossesCompactIntoOneAtTheOldEnd) {
  struct Case {
    std::uint64_t oldest_count;
    std::uint64_t want_count;
  } cases[] = {{1, 2}, {kMax, kMax}, {kMax - 1, kMax}};
  // The counts of the two oldest losses are added, the second one being 1. The sum stops at the
  // largest 64-bit value instead of wrapping: 1 and 1 give 2, while the largest value and 1 stay
  // at the largest value.
  for (const auto& c : cases) {
    GpuJournal j;
    // Fills the list to its cap of 32, with losses at 100 to 131.
    for (int i = 0; i < 32; ++i) j.losses.push_back(XidLoss{100 + i, 100 + i, 1, XidLossReason::Unattributed});
    j.losses[0].count = c.oldest_count;
    j.losses[1].from = 50;   // the newer of the two holds the smaller from
    // The two oldest become one, so 33 entries go back to 32. Its span runs from the smaller
    // start, 50, to the later end, 101, and the reason changes to compacted, because the merged
    // parts may have had different ones.
    record_xid_loss(j, 900, 900, XidLossReason::Unattributed);  // the 33rd
    ASSERT_EQ(j.losses.size(), 32u);
    EXPECT_EQ(j.losses[0], (XidLoss{50, 101, c.want_count, XidLossReason::Compacted}));
    EXPECT_EQ(j.losses[1].from, 102);
    EXPECT_EQ(j.losses.back().from, 900);
  }
}

TEST(XidJournal, CoverageKeepsNewest32AndOnlyMovesForward) {
  GpuJournal j;
  // The spans start at 0, 10 and so on up to 320. The 33rd pushes out the one at 0, which leaves
  // 10 at the front.
  for (int i = 0; i < 33; ++i) {
    j.coverage.push_back({i * 10, i * 10});
    cap_xid_coverage(j);
  }
  ASSERT_EQ(j.coverage.size(), 32u);
  EXPECT_EQ(j.coverage.front().from, 10);

  XidJournalState s;
  s.gpus["GPU-a"] = j;
  s.gpus["GPU-b"] = j;
  // GPU-gone is live but has no journal, so the touch must cope with a live id that it cannot find
  // among the journals.
  s.live = {"GPU-a", "GPU-gone"};
  touch_xid_coverage(s, 1000);
  // The last span is extended to the new time. A span's end never moves back, which is why the
  // earlier time 500 changes nothing further down.
  EXPECT_EQ(s.gpus["GPU-a"].coverage.back().to, 1000);
  EXPECT_EQ(s.gpus["GPU-b"].coverage.back().to, 320);  // not live
  touch_xid_coverage(s, 500);                           // the clock went back
  EXPECT_EQ(s.gpus["GPU-a"].coverage.back().to, 1000);
}

TEST(XidJournal, At64JournalsANewUuidGetsNone) {
  XidJournalState s;
  // Looking up an unknown UUID creates its journal as long as there are fewer than 64. A caller
  // must therefore expect a null pointer for a new one at the cap, while a UUID already present is
  // still found.
  for (int i = 0; i < 64; ++i) ASSERT_NE(xid_gpu_journal_entry(s, "GPU-" + std::to_string(100 + i)), nullptr);
  EXPECT_EQ(xid_gpu_journal_entry(s, "GPU-new"), nullptr);
  EXPECT_NE(xid_gpu_journal_entry(s, "GPU-100"), nullptr);
  EXPECT_EQ(s.gpus.size(), 64u);
}

TEST(XidJournal, QuerySkipsRepeatsStopsAt64AndFiltersEvents) {
  XidJournalState s;
  s.boot_id = "boot-1";
  s.gpus["GPU-a"] = with_events(3, 100);  // at 100, 101, 102
  s.gpus["GPU-a"].coverage = {{90, 200}};
  s.gpus["GPU-a"].losses = {{95, 96, 1, XidLossReason::Unattributed}};
  s.live = {"GPU-a"};

  // The repeated GPU-a is answered once, in its first place. The lower bound is inclusive: of the
  // events at 100, 101 and 102, those at 101 and 102 remain. An unknown GPU still gets an entry,
  // empty and not live, so the asker sees an answer for it.
  auto r = xid_journal_report(s, {"GPU-a", "GPU-x", "GPU-a"}, 101, 7777);
  ASSERT_EQ(r.gpus.size(), 2u);
  EXPECT_EQ(r.gpus[0].uuid, "GPU-a");
  EXPECT_TRUE(r.gpus[0].live);
  EXPECT_EQ(r.gpus[0].events.size(), 2u);
  EXPECT_EQ(r.gpus[1].uuid, "GPU-x");
  EXPECT_FALSE(r.gpus[1].live);
  EXPECT_TRUE(r.gpus[1].events.empty() && r.gpus[1].coverage.empty() && r.gpus[1].losses.empty());

  // The time filter applies to events alone. Coverage and losses are returned even when they lie
  // wholly before it, so the reader can still tell what was watched and what was lost.
  auto late = xid_journal_report(s, {"GPU-a"}, 1000, 7777);
  EXPECT_TRUE(late.gpus[0].events.empty());
  EXPECT_EQ(late.gpus[0].coverage.size(), 1u);
  EXPECT_EQ(late.gpus[0].losses.size(), 1u);

  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("GPU-" + std::to_string(i));
  EXPECT_EQ(xid_journal_report(s, seventy, 0, 1).gpus.size(), 64u);

  EXPECT_EQ(serialize_xid_journal_report(r).dump(),
            R"({"bootId":"boot-1","sampledAt":7777,"eventsSince":101,"gpus":[)"
            R"({"uuid":"GPU-a","live":true,"events":[{"code":79,"at":101},{"code":79,"at":102}],)"
            R"("coverage":[{"from":90,"to":200}],"losses":[{"from":95,"to":96,"count":1,"reason":"unattributed"}]},)"
            R"({"uuid":"GPU-x","live":false,"events":[],"coverage":[],"losses":[]}]})");
  XidJournalState no_boot;
  // A missing boot id is written as null and not left out.
  EXPECT_EQ(serialize_xid_journal_report(xid_journal_report(no_boot, {}, 0, 1))["bootId"], nullptr);
}

TEST(XidJournal, WindowWalkVisitsGpusInReportOrder) {
  XidJournalReport r;
  r.gpus.push_back({"GPU-b", true, {{1, 10}, {2, 20}, {3, 30}}, {}, {}});
  r.gpus.push_back({"GPU-a", true, {{4, 15}, {5, 50}}, {}, {}});
  XidEventCursor cursor;
  std::vector<std::uint64_t> codes;
  while (auto c = next_xid_event_in_window(r, 15, 30, cursor)) codes.push_back(*c);
  EXPECT_EQ(codes, (std::vector<std::uint64_t>{2, 3, 4}));
  // A cursor that has run through stays at the end, so one more call with it gives nothing again.
  EXPECT_FALSE(next_xid_event_in_window(r, 15, 30, cursor));
}

TEST(XidJournal, PersistedFormRoundTripsInKeyOrder) {
  XidJournalState s;
  EXPECT_FALSE(serialize_persisted_journal(s));  // no boot id: nothing to write
  s.boot_id = "b-1";
  // GPU-b is filled first, yet the text below has GPU-a first: keys are written in sorted order,
  // so equal states give equal bytes. The negative time must survive the round trip as well.
  s.gpus["GPU-b"].events = {{79, -5}};
  s.gpus["GPU-a"].coverage = {{1, 2}};
  s.gpus["GPU-a"].losses = {{3, 4, kMax, XidLossReason::Compacted}};
  s.live = {"GPU-a"};
  auto bytes = serialize_persisted_journal(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"version":1,"bootId":"b-1","gpus":{)"
                    R"("GPU-a":{"events":[],"coverage":[{"from":1,"to":2}],)"
                    R"("losses":[{"from":3,"to":4,"count":18446744073709551615,"reason":"compacted"}]},)"
                    R"("GPU-b":{"events":[{"code":79,"at":-5}],"coverage":[],"losses":[]}}})");
  auto back = parse_persisted_journal(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->boot_id, s.boot_id);
  EXPECT_EQ(back->gpus, s.gpus);
  // Which GPUs are live is not part of the file, so it has to be established anew after a load.
  EXPECT_TRUE(back->live.empty());
}

TEST(XidJournal, LoadRejectsEveryMalformedShapeWhole) {
  const std::string good = R"({"version":1,"bootId":"B","gpus":{"GPU-a":{"events":[{"code":79,"at":5}],)"
                           R"("coverage":[{"from":1,"to":2}],"losses":[{"from":1,"to":2,"count":1,"reason":"evicted"}]}}})";
  ASSERT_EQ(journal_from_file(good, "B").gpus.size(), 1u);
  // Swaps the first occurrence of a piece in the good text, so each case differs from an accepted
  // file in one spot. The check on the position tells a mistyped piece apart from a rejection.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Any deviation refuses the file as a whole; no good part of it is kept. The large time is 2 to
  // the power 63, one more than a signed 64-bit number can hold.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"version 2", with(R"("version":1)", R"("version":2)")},
      {"other boot", with(R"("bootId":"B")", R"("bootId":"C")")},
      {"extra top key", with(R"("version":1,)", R"("version":1,"x":0,)")},
      {"extra event key", with(R"("at":5)", R"("at":5,"gpu":0)")},
      {"extra loss key", with(R"("reason":"evicted")", R"("reason":"evicted","why":"")")},
      {"missing key", with(R"("coverage":[{"from":1,"to":2}],)", "")},
      {"repeated key", with(R"("code":79,)", R"("code":79,"code":80,)")},
      {"repeated uuid", with(R"("gpus":{)", R"("gpus":{"GPU-a":{"events":[],"coverage":[],"losses":[]},)")},
      {"unknown reason", with(R"("reason":"evicted")", R"("reason":"lost")")},
      {"negative code", with(R"("code":79)", R"("code":-1)")},
      {"fractional at", with(R"("at":5)", R"("at":5.5)")},
      {"at beyond 64 bits", with(R"("at":5)", R"("at":9223372036854775808)")},
      {"string version", with(R"("version":1)", R"("version":"1")")},
      {"truncated", good.substr(0, good.size() - 2)},
      {"not an object", "[]"},
  };
  for (const auto& [name, text] : rejected) {
    XidJournalState s = journal_from_file(text, "B");
    // A refused file still gives a usable state, with the current boot id and no journals, so
    // recording can start afresh.
    EXPECT_EQ(s.boot_id, "B") << name;
    EXPECT_TRUE(s.gpus.empty()) << name;
  }
  // Unreadable file; no boot id (the content is not even looked at).
  EXPECT_TRUE(journal_from_file(std::nullopt, "B").gpus.empty());
  XidJournalState no_boot = journal_from_file(good, std::nullopt);
  EXPECT_FALSE(no_boot.boot_id);
  EXPECT_TRUE(no_boot.gpus.empty());
}

TEST(XidJournal, LoadCapsALoadedJournal) {
  // The first list is what the file holds before loading, the second what must come out once the
  // surplus events are evicted.
  struct Case {
    const char* name;
    std::vector<XidLoss> file_losses;
    std::vector<XidLoss> want_losses;
  } cases[] = {
      {"no earlier loss", {}, {{1000, 1043, 44, XidLossReason::Evicted}}},
      {"newest loss already evicted", {{10, 20, 6, XidLossReason::Evicted}}, {{10, 1043, 50, XidLossReason::Evicted}}},
  };
  {
    XidJournalState file;
    file.boot_id = "B";
    // One GPU more than the 64 allowed, each with a four-digit number so that the order of the
    // UUIDs is also the order of the numbers.
    for (int i = 0; i < 65; ++i) file.gpus["GPU-" + std::to_string(1000 + i)].events = {{79, i}};
    auto loaded = journal_from_file(*serialize_persisted_journal(file), "B");
    ASSERT_EQ(loaded.gpus.size(), 64u);
    EXPECT_EQ(loaded.gpus.begin()->first, "GPU-1000");
    EXPECT_EQ(loaded.gpus.rbegin()->first, "GPU-1063");  // the largest UUID is the one dropped
  }
  for (const auto& c : cases) {
    XidJournalState file;
    file.boot_id = "B";
    // 300 events at 1000 to 1299 are 44 too many. Loading evicts 1000 to 1043 and leaves 1044 at
    // the front. The 44 form a loss of their own or join a newest loss that is already an
    // eviction: from 10, with a count of 6 plus 44, that is 50.
    file.gpus["GPU-a"] = with_events(300);
    file.gpus["GPU-a"].losses = c.file_losses;
    // Forty spans against a cap of 32: the first 8 go, so the front starts at 8.
    for (int i = 0; i < 40; ++i) file.gpus["GPU-a"].coverage.push_back({i, i});
    auto loaded = journal_from_file(*serialize_persisted_journal(file), "B");
    const GpuJournal& j = loaded.gpus.at("GPU-a");
    ASSERT_EQ(j.events.size(), 256u) << c.name;
    EXPECT_EQ(j.events.front().at, 1044) << c.name;
    EXPECT_EQ(j.events.back().at, 1299) << c.name;
    EXPECT_EQ(j.losses, c.want_losses) << c.name;
    ASSERT_EQ(j.coverage.size(), 32u) << c.name;
    EXPECT_EQ(j.coverage.front().from, 8) << c.name;
  }
}

TEST(XidJournal, AtomicWriteIsOwnerOnlyAndReplacesInPlace) {
  fs::path dir = test::make_temp_dir();
  fs::path path = dir / "deeper" / "xid-journal.json";
  // The folder "deeper" does not exist yet, so the write must create it. The second write replaces
  // a file that is already there.
  ASSERT_TRUE(write_journal_atomically(path, "first"));
  ASSERT_TRUE(write_journal_atomically(path, "second"));
  EXPECT_EQ(read_all(path), "second");
  EXPECT_FALSE(fs::exists(dir / "deeper" / "xid-journal.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link planted at the temporary name is not followed.
  fs::path victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir / "deeper" / "xid-journal.json.tmp");
  // The write has to fail here and not go through the link: the link's target keeps its text, and
  // the journal keeps its earlier content.
  EXPECT_FALSE(write_journal_atomically(path, "third"));
  EXPECT_EQ(read_all(victim), "keep");
  EXPECT_EQ(read_all(path), "second");
  fs::remove_all(dir);
}

// A full disk under the journal (a 64 KiB tmpfs, filled, in a private mount
// namespace of a child process): the write fails with the system's reason, the
// journal written before stays whole, and no temporary is left beside it.
TEST(XidJournal, AWriteAFullDiskRefusesLeavesNoTemporary) {
  test::TempDir dir;
  const fs::path cfg = dir.path / "cfg";
  fs::create_directories(cfg);
  // The body runs in a child process, so its findings travel back as one string and are compared
  // once in the parent. That is why failures inside are returned as text and not asserted.
  const std::string got = test::in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", cfg.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount failed";
    const fs::path path = cfg / "xid-journal.json";
    if (!write_journal_atomically(path, "before")) return "the first write failed";
    const int fd = ::open((cfg / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[4096] = {};
    // Up to 64 blocks of 4 KiB, 256 KiB in total, against a disk of 64 KiB, so the loop ends at
    // the first write that finds no room.
    for (int i = 0; i < 64 && ::write(fd, block, sizeof block) > 0; ++i) {
    }
    ::close(fd);
    auto written = write_journal_atomically(path, std::string(1000, 'x'));
    std::string out = written ? std::string("written") : written.error().message();
    std::string left;
    for (const auto& e : fs::directory_iterator(cfg)) {
      const std::string name = e.path().filename().string();
      // Anything besides the filler and the journal is listed by name, so a temporary left behind
      // would show up in the result.
      if (name != "fill" && name != "xid-journal.json") left += " " + name;
    }
    return out + "|" + read_all(path) + "|" + (left.empty() ? "nothing left" : "left:" + left);
  });
  EXPECT_EQ(got, "No space left on device|before|nothing left");
}

TEST(XidJournal, AnAtomicWriteToAPathWithoutAFileSaysSo) {
  // Neither an empty path nor the root names a file, so both are refused as invalid input, with a
  // message of their own instead of a system error.
  for (const char* path : {"", "/"}) {
    auto w = write_journal_atomically(path, "x");
    ASSERT_FALSE(w) << path;
    EXPECT_EQ(w.error().kind, IoError::Kind::InvalidInput) << path;
    EXPECT_EQ(w.error().message(), "journal path has no parent") << path;
  }
}

TEST(XidJournal, PathBesideTheManifest) {
  // The journal takes the manifest's folder. A bare file name has no folder to take, so the second
  // case falls back to a fixed one under /etc and not to the working directory.
  EXPECT_EQ(xid_journal_path("/var/lib/x/manifest.json"), fs::path("/var/lib/x/xid-journal.json"));
  EXPECT_EQ(xid_journal_path("manifest.json"), fs::path("/etc/gpu-zorvane/xid-journal.json"));
}

TEST(XidJournal, BootIdIsTrimmedAndMayBeMissing) {
  fs::path dir = test::make_temp_dir();
  { std::ofstream(dir / "id") << "  1b2c-33\n"; }
  { std::ofstream(dir / "blank") << " \n"; }
  // Blanks are cut at both ends and so is the newline. What is left empty after that counts as no
  // boot id, the same as a missing file.
  EXPECT_EQ(read_boot_id(dir / "id"), "1b2c-33");
  EXPECT_FALSE(read_boot_id(dir / "blank"));
  EXPECT_FALSE(read_boot_id(dir / "missing"));
  fs::remove_all(dir);
}
