/*
 * Tests the serving of model files to other nodes, from the arithmetic up to whole bodies on a
 * loopback connection. Pacing, range parsing and session counting are tried alone first. The
 * fixture then builds a cache tree and a manifest in a temporary directory, signs grants, and
 * passes requests to the handler; an answer's body is sent only when a test drains it. The later
 * tests change the tree, the manifest, the secret cells or the process's descriptor limit between
 * those steps and look at the status, the bytes and how the sending ended.
 */
#include "gateway/peer_files.hpp"

#include "base/clock.hpp"
#include "base/io_shards.hpp"
#include "support/co_test.hpp"
#include "support/loopback_client.hpp"
#include "support/standins/file_peer.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
// The secret and the source node go both into the grants and into the context's cells, so a grant
// verifies until a test stores something else in a cell.
constexpr const char* kSecret = "transfer-secret";
constexpr const char* kSource = "node-src";
// Names the snapshot directory and stands in each default grant; a grant and a tree that disagree
// on it would not lead to the same files.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// A clock that only moves when a paced chunk sleeps until its time.
struct ManualClock {
  std::mutex m;
  // An hour past the clock's epoch, so a default time point lies in the past and not at the
  // present.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  // The times asked for, not durations; a test subtracts its own start to get when each chunk
  // leaves.
  std::vector<Clock::time_point> sleeps;
  // Both callbacks hold `this`, so the ManualClock must outlive every slot or context given the
  // result.
  traffic::PacerClock clock() {
    return traffic::PacerClock{[this] {
                                 std::lock_guard lk(m);
                                 return now;
                               },
                               [this](Clock::time_point t) -> awaitable<void> {
                                 std::lock_guard lk(m);
                                 sleeps.push_back(t);
                                 // A target already past leaves the time where it is, so the clock
                                 // never runs backwards.
                                 now = std::max(now, t);
                                 co_return;
                               }};
  }
};

// None means no pressure limit at all, which differs from a limit of 0. The inner coroutine reads
// `pressure` through its closure, so the source must live until the awaitable has finished; a
// temporary passed within one block_on statement does.
AllowanceSource fixed_allowance(std::optional<std::uint64_t> pressure) {
  return [pressure]() -> awaitable<std::optional<std::uint64_t>> { co_return pressure; };
}

// The rate is the lower of the cap, in MiB per second, and the pressure, in bytes per second. A
// chunk waits for its slot's end, not its start: 1 MiB at 524288 bytes per second takes 2 s, so
// two chunks leave at 2000 and 4000 ms.
TEST(PaceServedChunk, EachChunkLeavesAtTheEndOfItsOwnSlot) {
  struct Row {
    std::uint32_t cap;
    std::optional<std::uint64_t> pressure;
    std::vector<std::chrono::milliseconds> leaves;  // after the start, one per 1 MiB chunk; none: unpaced
  };
  using std::chrono::milliseconds;
  const std::vector<Row> rows = {
      {1, std::nullopt, {milliseconds(1000), milliseconds(2000)}},
      {2, std::nullopt, {milliseconds(500), milliseconds(1000)}},
      {0, std::nullopt, {}},
      // Pressure below the cap lowers the rate; above it, the cap holds.
      {1, 524288, {milliseconds(2000), milliseconds(4000)}},
      {1, 4u << 20, {milliseconds(1000), milliseconds(2000)}},
      // No cap of its own: the pressure rate alone.
      {0, 2u << 20, {milliseconds(500), milliseconds(1000)}},
  };
  for (const auto& row : rows) {
    ManualClock mc;
    // Both chunks go through this one slot, as the second must start counting where the first
    // one's time ended. A new clock and slot per row keep rows from delaying each other.
    PacingSlot slot(mc.clock());
    const auto start = mc.now;
    auto allowance = fixed_allowance(row.pressure);
    block_on(pace_served_chunk(slot, kServedChunkBytes, row.cap, allowance));
    block_on(pace_served_chunk(slot, kServedChunkBytes, row.cap, allowance));
    // An unpaced row must not sleep at all, so its list stays empty; a sleep of zero length would
    // already fail it.
    std::vector<std::chrono::milliseconds> leaves;
    for (auto t : mc.sleeps) leaves.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start));
    EXPECT_EQ(leaves, row.leaves) << "cap " << row.cap << " pressure " << row.pressure.value_or(0);
  }
}

// With no cap, a pressure of 0 would leave no finite time for the chunk. Counted as 1 byte per
// second, 3 bytes take 3 s.
TEST(PaceServedChunk, ZeroPressureRateCountsAsOneBytePerSecond) {
  ManualClock mc;
  PacingSlot slot(mc.clock());
  const auto start = mc.now;
  block_on(pace_served_chunk(slot, 3, 0, fixed_allowance(0)));
  ASSERT_EQ(mc.sleeps.size(), 1u);
  EXPECT_EQ(mc.sleeps[0] - start, std::chrono::seconds(3));
}

TEST(PaceServedChunk, IdleTimeEarnsNoCredit) {
  ManualClock mc;
  PacingSlot slot(mc.clock());
  // The slot is made before the 10 idle seconds pass. Were they saved up, the 1 MiB chunk at 1 MiB
  // per second would leave at once; it must leave one second after `later`.
  mc.now += std::chrono::seconds(10);
  const auto later = mc.now;
  block_on(pace_served_chunk(slot, kServedChunkBytes, 1, fixed_allowance(std::nullopt)));
  ASSERT_EQ(mc.sleeps.size(), 1u);
  EXPECT_EQ(mc.sleeps[0] - later, std::chrono::seconds(1));
}

// A result is the first byte, the length, and whether a range was asked for; none means the range
// is refused. The end in a header is inclusive and is cut to the file: "bytes=2-100" of 10 bytes
// gives bytes 2 to 9, length 8. A suffix counts from the end: "bytes=-3" starts at 10 - 3 = 7.
TEST(ByteRange, Rows) {
  struct Row {
    // None: the request has no Range header, which asks for the whole file, even an empty one.
    std::optional<std::string> header;
    std::uint64_t size;
    std::optional<ByteRange> expected;
  };
  // The last two rows stand on both sides of the 64-bit limit. 18446744073709551615 still fits but
  // starts past a 10-byte file; one more no longer fits. Both end in a refusal, so a wrapped
  // value, which would be 0 and look valid, cannot pass.
  const std::vector<Row> rows = {
      {std::nullopt, 10, ByteRange{0, 10, false}},
      {std::nullopt, 0, ByteRange{0, 0, false}},
      {"bytes=0-0", 10, ByteRange{0, 1, true}},
      {"bytes=5-", 10, ByteRange{5, 5, true}},
      {"bytes=-3", 10, ByteRange{7, 3, true}},
      {"bytes=-20", 10, ByteRange{0, 10, true}},
      {"bytes=2-100", 10, ByteRange{2, 8, true}},
      {"bytes=9-9", 10, ByteRange{9, 1, true}},
      {"bytes=10-20", 10, std::nullopt},
      {"bytes=5-4", 10, std::nullopt},
      {"bytes=-0", 10, std::nullopt},
      {"bytes=0-1,3-4", 10, std::nullopt},
      {"Bytes=0-1", 10, std::nullopt},
      {"bytes = 0-1", 10, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=-5", 0, std::nullopt},
      {"bytes=a-1", 10, std::nullopt},
      {"bytes=1-b", 10, std::nullopt},
      {"bytes=1", 10, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=99999999999999999999-", 10, std::nullopt},
      {"bytes=0-\x01", 10, std::nullopt},
      // Leading zeros are digits like any other: a number is refused only when its
      // value is past 64 bits, however many characters it takes.
      {"bytes=0000000000000000000005-", 10, ByteRange{5, 5, true}},
      {"bytes=2-0000000000000000000000009", 10, ByteRange{2, 8, true}},
      {"bytes=-000000000000000000000003", 10, ByteRange{7, 3, true}},
      {"bytes=0000018446744073709551615-", 10, std::nullopt},
      {"bytes=0000018446744073709551616-", 10, std::nullopt},
  };
  for (const auto& row : rows) {
    // The parser takes a pointer so that a missing header, null, stays apart from one with an
    // empty value.
    const std::string* h = row.header ? &*row.header : nullptr;
    EXPECT_EQ(parse_byte_range(h, row.size), row.expected) << row.header.value_or("(none)") << " of " << row.size;
  }
}

TEST(PeerSessionsLimit, SameKeyJoinsOtherKeysWaitForTheLastShare) {
  auto sessions = PeerSessions::make();
  const PeerSessionKey a{"node-a", "models", "org/name", "r1"};
  // Differs from `a` in the revision alone, which is enough to make it another session.
  const PeerSessionKey a_other_revision{"node-a", "models", "org/name", "r2"};
  const PeerSessionKey b{"node-b", "models", "org/name", "r1"};
  // A join returns a share that holds the session for as long as it lives; the limit is passed on
  // each call and not kept by the sessions object.
  auto first = sessions->join(a, 1);
  ASSERT_TRUE(first.has_value());
  {
    auto second = sessions->join(a, 1);
    EXPECT_TRUE(second.has_value());
    EXPECT_FALSE(sessions->join(b, 1).has_value());
    EXPECT_FALSE(sessions->join(a_other_revision, 1).has_value());
    // Counts sessions, not shares: two shares of one key make one.
    EXPECT_EQ(sessions->active(), 1u);
  }
  EXPECT_FALSE(sessions->join(b, 1).has_value());  // the first share still holds the session
  // The last share goes, and with it the session, which makes room for another key.
  first.reset();
  EXPECT_EQ(sessions->active(), 0u);
  EXPECT_TRUE(sessions->join(b, 0).has_value());  // 0 counts as one session
}

// A primary cache with one repository, its snapshot and blobs, and a manifest.
class PeerFiles : public ::testing::Test {
 protected:
  // Also called by hand to rebuild the tree within a test. The cache directory must be removed
  // first, as create_symlink throws when the link is already there.
  void SetUp() override {
    repo_ = tmp_.path / "cache" / "hub" / "models--org--name";
    snap_ = repo_ / "snapshots" / kRevision;
    fs::create_directories(snap_ / "sub");
    fs::create_directories(repo_ / "blobs");
    write(snap_ / "config.json", "0123456789");
    write(snap_ / "sub" / "a.txt", "abc");
    write(repo_ / "blobs" / "deadbeef", "blob-bytes");
    // A relative link is resolved from the directory it stands in: two levels up from the snapshot
    // is the repository, so the target stays inside it.
    fs::create_symlink("../../blobs/deadbeef", snap_ / "weights.bin");
    write(tmp_.path / "outside.txt", "secret");
    // The same kind of link but with a target outside the cache; following it would hand out a
    // file that no grant covers.
    fs::create_symlink(tmp_.path / "outside.txt", snap_ / "escape.txt");
    fs::create_directories(snap_ / "dir");
    write_manifest(true, false, 4);
    // The cells are shared, so a test can store a new secret or node id and the next request sees
    // it. With no cap in the manifest and no pressure, bodies go out unpaced on this steady clock.
    ctx_ = std::make_shared<ModelTransferContext>(tmp_.path / "manifest.json", std::make_shared<TextCell>(kSecret),
                                                  std::make_shared<TextCell>(kSource), traffic::PacerClock::steady(),
                                                  fixed_allowance(std::nullopt));
  }

  // Replaces what the file held. The stream is a temporary, so it is flushed and closed by the end
  // of the statement, before a later line can read the file.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // The manifest is read at each request, so rewriting it changes the next answer without a new
  // context. Doubled braces are fmt's escape for one brace, and fmt prints a bool as true or
  // false, which is what JSON wants. A `cap_mibps` of 0 means no cap.
  void write_manifest(bool enabled, bool rented, std::uint32_t max_sessions, std::uint32_t cap_mibps = 0) {
    write(tmp_.path / "manifest.json",
          fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                      R"("peerServe":{{"enabled":{},"maxSessions":{},"aggregateMiBps":{}}},"externalRental":{}}})",
                      (tmp_.path / "cache").string(), enabled, max_sessions, cap_mibps, rented));
  }

  // Signs a grant that matches the fixture's repository unless an argument says otherwise. None
  // for the repository or revision leaves the field out of the token altogether, which is not the
  // same as an empty one.
  static std::string grant(const std::string& dest = "node-dst", const std::string& kind = "models",
                           std::optional<std::string> repo = "org/name",
                           std::optional<std::string> revision = std::string(kRevision)) {
    nlohmann::json g = {{"sourceNodeId", kSource}, {"destNodeId", dest}, {"kind", kind}};
    if (repo) g["hfRepo"] = *repo;
    if (revision) g["revision"] = *revision;
    // 3'600'000 ms is one hour, far longer than a test runs, so no refusal here comes from expiry.
    g["expiresAt"] = epoch_millis_now() + 3'600'000;
    return test::python_data_token(kSecret, g.dump());
  }

  // Without a token there is no Authorization header at all; a string that is no token still goes
  // out as a bearer value, so both cases can be told apart.
  net::ServerRequest request(const std::string& target, std::optional<std::string> token,
                             std::string method = "GET", std::optional<std::string> range = std::nullopt) {
    net::ServerRequest r;
    r.method = std::move(method);
    r.target = target;
    if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
    if (range) r.headers.emplace_back("Range", *range);
    return r;
  }

  // Runs the handler with whatever `ctx_` is at the time, so a test may replace the context
  // between requests. Nothing of a file body is sent yet: it stays in the response's `file`, which
  // also holds the session's share until it is reset or destroyed.
  PeerResponse answer(const net::ServerRequest& r) { return block_on(handle_peer_file_request(r, ctx_)); }

  // What a client of a real connection receives of the body, and how its sending ended.
  struct Received {
    std::string bytes;
    PeerFileBody::Sent end = PeerFileBody::Sent::More;
  };
  // Only the body's pieces are written, not the head, so the received bytes can be compared with
  // the file directly.
  static Received send_to_client(PeerResponse& r) {
    Received out;
    // Port 0 lets the system choose a free one, so tests running side by side do not collide.
    auto listener = net::TcpServerListener::bind_any_v4(0, 4);
    EXPECT_TRUE(listener.ok());
    // `end` is still More here, as it is when the accept fails, so neither can be taken for a
    // finished body.
    if (!listener) return out;
    const std::uint16_t port = listener->port();
    auto client = test::receive_from_loopback(port);
    // Sent as the listener sends: on one loop, where the wait for a piece's turn and
    // the watch of the client run one at a time.
    const auto loop = next_io_shard();
    // The lambda is a temporary and its coroutine refers into it and into this frame, so block_on
    // must see it through within this one statement.
    block_on(run_on_loop(loop, [&]() -> awaitable<void> {
      auto conn = co_await listener->accept();
      if (!conn) co_return;
      conn->keep_to(loop);
      while (out.end == PeerFileBody::Sent::More) out.end = co_await r.file->send_next(*conn, std::chrono::seconds(60));
      conn->close();
    }()));
    listener->close();
    // Collected only after the connection is closed: with no head and so no length sent, the close
    // is what marks the body's end.
    out.bytes = client.get();
    return out;
  }

  // The file's pages dropped from memory, as after a restart or under memory pressure.
  static void evict(const fs::path& p) {
    // Pages not yet written to disk are not dropped by POSIX_FADV_DONTNEED, and the tests have
    // only just written theirs, hence the fdatasync first. A length of 0 reaches to the end of the
    // file. The call is advice that a file system may not follow.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

  // Whether every page of `length` bytes of `p` from `offset` is in memory.
  static bool in_memory(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
    // Asks the kernel through mincore and never touches the mapped bytes, since a read would
    // itself bring the pages in. A failed call counts as not in memory.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The mapping starts at byte 0 because mmap takes only page-aligned offsets; the pages before
    // `offset` are skipped below.
    const std::size_t span = static_cast<std::size_t>(offset + length);
    void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to take in a partly filled last page. With 4096-byte pages, an offset and length
    // of 1 MiB each give 512 entries, and the check runs from entry 256.
    std::vector<unsigned char> pages((span + page - 1) / page);
    bool all = ::mincore(map, span, pages.data()) == 0;
    // Only the lowest bit of an entry says whether the page is resident; the others are not to be
    // relied on.
    for (std::size_t i = offset / page; all && i < pages.size(); ++i) all = (pages[i] & 1) != 0;
    ::munmap(map, span);
    return all;
  }

  // For bodies expected to go out whole: a failed or unfinished sending fails the test even when
  // the bytes happen to match.
  static std::string drain(PeerResponse& r) {
    auto got = send_to_client(r);
    EXPECT_EQ(got.end, PeerFileBody::Sent::Done);
    return got.bytes;
  }

  // Members are destroyed in reverse order, so the directory outlives the context that reads the
  // manifest in it.
  test::TempDir tmp_;
  fs::path repo_, snap_;
  std::shared_ptr<ModelTransferContext> ctx_;
};

// The probe needs no token but must match exactly, apart from a query: a trailing slash or other
// case makes it an ordinary path, which gets 401 without a token. Another method gets 404 even
// with no token. With a valid grant, 403 covers names and repositories it does not allow, and 404
// covers what does not exist.
TEST_F(PeerFiles, StatusOfEachRefusalAndEachServedPath) {
  const std::string good = grant();
  struct Row {
    std::string method;
    std::string target;
    std::optional<std::string> token;
    unsigned status;
  };
  // "sub%2Fa.txt" would decode to the "sub/a.txt" served above it, yet is refused: an encoded
  // separator must not turn one path segment into two. The dot segments, empty segments,
  // backslash, zero byte and invalid UTF-8 byte are refused likewise.
  const std::vector<Row> rows = {
      {"GET", "/__gpuz_model_transfer_probe__", std::nullopt, 204},
      {"GET", "/__gpuz_model_transfer_probe__?x=1", std::nullopt, 204},
      {"HEAD", "/__gpuz_model_transfer_probe__", std::nullopt, 404},
      {"POST", "/__gpuz_model_transfer_probe__", std::nullopt, 404},
      {"POST", "/files/models/models--org--name/config.json", good, 404},
      {"GET", "/__gpuz_model_transfer_probe__/", std::nullopt, 401},
      {"GET", "/__GPUZ_MODEL_TRANSFER_PROBE__", std::nullopt, 401},
      {"GET", "/files/models/models--org--name/config.json", std::nullopt, 401},
      {"GET", "/files/models/models--org--name/config.json", "not-a-token", 401},
      {"GET", "/files/models/models--org--name/config.json", good, 200},
      {"GET", "/files/models/models--org--name/config.json?download=1", good, 200},
      {"GET", "/files/models/models--org--name/sub/a.txt", good, 200},
      {"GET", "/files/models/models--org--name/weights.bin", good, 200},
      {"GET", "/files/models/models--org--name/sub%2Fa.txt", good, 403},
      {"GET", "/files/models/models--org--name/a/%2e%2e/b", good, 403},
      {"GET", "/files/models/models--org--name/sub/../config.json", good, 403},
      {"GET", "/files/models/models--org--name/config.json/", good, 403},
      {"GET", "/files/models/models--org--name//config.json", good, 403},
      {"GET", "/files/models/models--org--name/a%5Cb", good, 403},
      {"GET", "/files/models/models--org--name/a%00b", good, 403},
      {"GET", "/files/models/models--org--name/%ff", good, 403},
      {"GET", "/files/models/models--other--repo/config.json", good, 403},
      {"GET", "/files/models/models--org--name/escape.txt", good, 403},
      {"GET", "/files/models/models--org--name/dir", good, 403},
      {"GET", "/files/models/models--org--name", good, 404},
      {"GET", "/files/models/", good, 404},
      {"GET", "/files/other/models--org--name/config.json", good, 404},
      {"GET", "/files/models/models--org--name/missing.json", good, 404},
      {"GET", "/files/models/models--org--name/config.json", grant("node-dst", "images"), 403},
      {"GET", "/files/models/models--org--name/config.json", grant("node-dst", "models", std::nullopt), 403},
      {"GET", "/files/models/models--org--name/config.json",
       grant("node-dst", "models", "org/name", std::nullopt), 403},
  };
  for (const auto& row : rows) {
    auto r = answer(request(row.target, row.token, row.method));
    EXPECT_EQ(r.head.status, row.status) << row.method << " " << row.target;
    // The probe is answered without a token, so its answer must carry nothing beyond the status.
    if (row.status == 204) {
      EXPECT_TRUE(r.head.headers.empty());
      EXPECT_TRUE(r.head.body.empty());
    }
  }
}

TEST_F(PeerFiles, ServedBytesAndRangeHeaders) {
  const std::string g = grant();
  auto whole = answer(request("/files/models/models--org--name/config.json", g));
  ASSERT_EQ(whole.head.status, 200u);
  EXPECT_EQ(whole.head.headers, (net::HeaderList{{"accept-ranges", "bytes"}, {"content-length", "10"}}));
  EXPECT_EQ(drain(whole), "0123456789");

  auto linked = answer(request("/files/models/models--org--name/weights.bin", g));
  // A link is followed as long as its target stays in the repository, which is how a snapshot
  // reaches its blobs.
  ASSERT_EQ(linked.head.status, 200u);
  EXPECT_EQ(drain(linked), "blob-bytes");

  struct Row {
    std::string range;
    std::string content_range;
    std::string bytes;
  };
  // Content-range names the last byte inclusively, so "bytes=5-" of 10 bytes is 5-9 with a length
  // of 5. A suffix longer than the file yields all of it, but still as 206, because a range was
  // asked for.
  for (const auto& row : std::vector<Row>{{"bytes=0-0", "bytes 0-0/10", "0"},
                                          {"bytes=5-", "bytes 5-9/10", "56789"},
                                          {"bytes=-3", "bytes 7-9/10", "789"},
                                          {"bytes=-20", "bytes 0-9/10", "0123456789"}}) {
    auto r = answer(request("/files/models/models--org--name/config.json", g, "GET", row.range));
    ASSERT_EQ(r.head.status, 206u) << row.range;
    EXPECT_EQ(r.head.headers, (net::HeaderList{{"accept-ranges", "bytes"},
                                               {"content-length", std::to_string(row.bytes.size())},
                                               {"content-range", row.content_range}}));
    EXPECT_EQ(drain(r), row.bytes);
  }
  auto bad = answer(request("/files/models/models--org--name/config.json", g, "GET", "bytes=10-20"));
  EXPECT_EQ(bad.head.status, 416u);
  // A refused range has no first and last byte to name, so a star takes their place and the size
  // tells the client what it could ask for.
  EXPECT_EQ(bad.head.headers.back(), (std::pair<std::string, std::string>{"content-range", "bytes */10"}));
}

// A body of several pieces goes out whole and in order from the range's start,
// each piece paced when a cap is configured and at once when none is, whether the
// file's pages are in memory or must come off the disk first.
TEST_F(PeerFiles, PiecesGoOutInOrderPacedOnlyUnderACap) {
  // Three full pieces and one of 12345 bytes, so that a short last piece is covered too.
  test::write_pattern_file((snap_ / "big.bin").string(), 3 * kServedChunkBytes + 12345, 5);
  const std::string content = test::slurp(snap_ / "big.bin");
  struct Row {
    std::uint32_t cap;
    std::optional<std::string> range;
    std::uint64_t start;
    std::uint64_t length;
    std::vector<std::chrono::milliseconds> leaves;  // after the start, one per piece
    bool evicted = false;                           // the file's pages are dropped from memory first
  };
  using std::chrono::milliseconds;
  const std::uint64_t size = content.size();
  // At 1 MiB per second the last 12345 bytes take about 11.8 ms, cut to 3011 by the cast.
  // "bytes=7-2097158" is 2097152 bytes, two full pieces counted from byte 7 and not from the
  // file's own 1 MiB marks; at 4 MiB per second each takes 250 ms. The start at 1000001 falls
  // inside a page.
  const std::vector<Row> rows = {
      {0, std::nullopt, 0, size, {}},
      {0, "bytes=1000001-", 1000001, size - 1000001, {}},
      {0, "bytes=1000001-", 1000001, size - 1000001, {}, true},
      {1, std::nullopt, 0, size, {milliseconds(1000), milliseconds(2000), milliseconds(3000), milliseconds(3011)}},
      {4, "bytes=7-2097158", 7, 2 * kServedChunkBytes, {milliseconds(250), milliseconds(500)}, true},
  };
  for (const auto& row : rows) {
    // Needed in each such row, as both the slurp above and the sending in earlier rows leave the
    // pages in memory.
    if (row.evicted) evict(snap_ / "big.bin");
    write_manifest(true, false, 4, row.cap);
    ManualClock mc;
    // A new context per row, so that pacing starts afresh on this row's clock. That clock dies
    // with the iteration while `ctx_` still refers to it, so no request may be made after it until
    // `ctx_` is replaced.
    ctx_ = std::make_shared<ModelTransferContext>(tmp_.path / "manifest.json", std::make_shared<TextCell>(kSecret),
                                                  std::make_shared<TextCell>(kSource), mc.clock(),
                                                  fixed_allowance(std::nullopt));
    const auto start = mc.now;
    auto r = answer(request("/files/models/models--org--name/big.bin", grant(), "GET", row.range));
    ASSERT_EQ(r.head.status, row.range ? 206u : 200u) << row.cap;
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of content on a failure.
    EXPECT_TRUE(drain(r) == content.substr(row.start, row.length)) << "cap " << row.cap << ": the bytes differ";
    std::vector<milliseconds> leaves;
    for (auto t : mc.sleeps) leaves.push_back(std::chrono::duration_cast<milliseconds>(t - start));
    EXPECT_EQ(leaves, row.leaves) << "cap " << row.cap;
  }
}

// While a piece goes out, the one after it comes off the disk, so that the send of
// the next piece does not hold the connection's loop on a disk read.
TEST_F(PeerFiles, ThePieceAfterTheOneSentIsInMemoryWhenItsTurnComes) {
  const fs::path path = snap_ / "cold.bin";
  test::write_pattern_file(path.string(), 3 * kServedChunkBytes, 9);
  const std::string content = test::slurp(path);
  // After the slurp, which has just read the whole file into memory.
  evict(path);
  // If the second piece is still resident after the eviction, finding it there later would prove
  // nothing about reading ahead, so the test is skipped.
  if (in_memory(path, kServedChunkBytes, kServedChunkBytes))
    GTEST_SKIP() << "this file system keeps the file's pages in memory";
  auto r = answer(request("/files/models/models--org--name/cold.bin", grant()));
  ASSERT_EQ(r.head.status, 200u);

  auto listener = net::TcpServerListener::bind_any_v4(0, 4);
  ASSERT_TRUE(listener.ok());
  auto client = test::receive_from_loopback(listener->port());
  // Begins as Failed, so that an accept that never succeeds cannot pass for the expected More.
  auto end = PeerFileBody::Sent::Failed;
  bool following_in_memory = false;
  block_on([&]() -> awaitable<void> {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    // Sends a single piece and asks for no other, so whatever brings the second piece into memory
    // must have been started by this call.
    end = co_await r.file->send_next(*conn, std::chrono::seconds(60));
    following_in_memory = in_memory(path, kServedChunkBytes, kServedChunkBytes);
    conn->close();
  }());
  listener->close();
  const std::string got = client.get();
  // Two of the three pieces are still to go.
  EXPECT_EQ(end, PeerFileBody::Sent::More);
  EXPECT_TRUE(following_in_memory);
  EXPECT_TRUE(got == content.substr(0, kServedChunkBytes)) << got.size();
}

// A file that ends before the announced length does not pass as a whole body.
TEST_F(PeerFiles, AFileCutShortEndsTheBodyAsFailed) {
  test::write_pattern_file((snap_ / "cut.bin").string(), 2 * kServedChunkBytes, 3);
  const std::string content = test::slurp(snap_ / "cut.bin");
  auto r = answer(request("/files/models/models--org--name/cut.bin", grant()));
  ASSERT_EQ(r.head.status, 200u);
  // The length was announced and the file opened before the cut. Truncating in place shortens the
  // very file the open descriptor refers to; putting a shorter file at the same name would leave
  // that descriptor with the full content.
  ASSERT_EQ(::truncate((snap_ / "cut.bin").c_str(), static_cast<off_t>(kServedChunkBytes + 100)), 0);
  auto got = send_to_client(r);
  EXPECT_EQ(got.end, PeerFileBody::Sent::Failed);
  // What was left of the file still goes out: one full piece and 100 bytes, 1048676 in all. The
  // client can tell only because the announced 2097152 never arrive.
  EXPECT_TRUE(got.bytes == content.substr(0, kServedChunkBytes + 100)) << got.bytes.size();
  EXPECT_GT(r.file->remaining(), 0u);
}

TEST_F(PeerFiles, ManifestSwitchesAndSessionLimitAreReadPerRequest) {
  const std::string target = "/files/models/models--org--name/config.json";
  write_manifest(false, false, 4);
  EXPECT_EQ(answer(request(target, grant())).head.status, 403u);
  // The probe answers even while serving is switched off.
  EXPECT_EQ(answer(request("/__gpuz_model_transfer_probe__", std::nullopt)).head.status, 204u);
  write_manifest(true, true, 4);
  EXPECT_EQ(answer(request(target, grant())).head.status, 403u);
  // A manifest that is not there counts as serving not allowed, a lasting 403, unlike one that
  // cannot be opened for want of descriptors, which gets 503.
  std::filesystem::remove(tmp_.path / "manifest.json");
  EXPECT_EQ(answer(request(target, grant())).head.status, 403u);

  write_manifest(true, false, 1);
  // Never drained: the response merely has to live, as its `file` keeps node-a's session in use
  // under the limit of one.
  auto held = answer(request(target, grant("node-a")));
  ASSERT_EQ(held.head.status, 200u);
  // The same node and revision shares the session; another node waits.
  auto parallel = answer(request(target, grant("node-a")));
  EXPECT_EQ(parallel.head.status, 200u);
  auto busy = answer(request(target, grant("node-b")));
  EXPECT_EQ(busy.head.status, 429u);
  EXPECT_EQ(busy.head.headers.back(), (std::pair<std::string, std::string>{"retry-after", "1"}));
  // One of node-a's two shares goes, which must not free the session yet; only the reset of `held`
  // lets node-b in.
  parallel.file.reset();
  EXPECT_EQ(answer(request(target, grant("node-b"))).head.status, 429u);
  held.file.reset();
  EXPECT_EQ(answer(request(target, grant("node-b"))).head.status, 200u);
}

TEST_F(PeerFiles, GrantCheckedAgainstTheCurrentCells) {
  const std::string target = "/files/models/models--org--name/config.json";
  // One grant is used throughout while only the cells change, so each status follows from the
  // current cell values; the final 200 shows that the grant itself was good all along.
  const std::string g = grant();
  ctx_->model_transfer_token->store("rotated");
  EXPECT_EQ(answer(request(target, g)).head.status, 401u);
  ctx_->model_transfer_token->store(kSecret);
  ctx_->source_node_id->store("another-node");
  EXPECT_EQ(answer(request(target, g)).head.status, 401u);
  ctx_->source_node_id->store(kSource);
  EXPECT_EQ(answer(request(target, g)).head.status, 200u);
}

// A read of `fd` to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// `open_served_file` on a thread of its own, waited for with a limit only a hang
// reaches; a hang on a FIFO is then ended by opening the FIFO's other side, so
// the test fails rather than hangs.
Result<ServedFile, ServedFileRefusal> open_served_unless_hung(const fs::path& repo, const fs::path& file,
                                                              std::function<void()> after_check,
                                                              const std::vector<fs::path>& fifos, bool& hung) {
  // launch::async matters: a deferred call would not start until get(), and wait_for would report
  // it as not ready and so as a hang. The references it captures stay valid because get() below
  // waits for the thread.
  auto future = std::async(std::launch::async, [&] { return open_served_file(repo, file, after_check); });
  hung = future.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
  if (hung) {
    // A reader blocked in opening a FIFO goes on once a writer opens it. O_NONBLOCK makes this
    // open fail at once when no reader is there, rather than block the test as well.
    for (const auto& f : fifos) UniqueFd(::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  return future.get();
}

// The process's descriptors run out for as long as it lives: every new one fails
// with EMFILE (the soft limit at 0), those open stay usable.
class DescriptorsRunOut {
 public:
  // Only the soft limit is lowered. The hard one stays, so an unprivileged process can raise the
  // soft limit again. The limit holds for the whole process, all threads included.
  DescriptorsRunOut() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &kept_) == 0;
    rlimit none = kept_;
    none.rlim_cur = 0;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~DescriptorsRunOut() { back(); }
  DescriptorsRunOut(const DescriptorsRunOut&) = delete;
  DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;
  bool ok() const { return ok_; }
  // May be called early and again by the destructor: clearing `ok_` makes the second call do
  // nothing, and a limit that was never lowered is never written back.
  void back() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &kept_);
    ok_ = false;
  }

 private:
  rlimit kept_{};
  // True only while the lowered limit is in force, so ok() turns false after back().
  bool ok_ = false;
};

// Descriptors that run short (or memory, or an I/O error) say nothing of the
// file, nor of the manifest that says whether files are served: a peer with a
// valid grant is told to try again (503 with retry-after), not refused (403) or
// sent away (404), and is served once descriptors are back.
TEST_F(PeerFiles, ASystemErrorThatComesAndGoesIsAnsweredRetryLater) {
  // Made before the limit drops, so that only the answering meets the shortage.
  const auto req = request("/files/models/models--org--name/config.json", grant());
  PeerResponse r;
  {
    DescriptorsRunOut out;
    ASSERT_TRUE(out.ok());
    r = answer(req);  // the manifest cannot be opened
  }
  EXPECT_EQ(r.head.status, 503u) << r.head.body;
  EXPECT_NE(std::find(r.head.headers.begin(), r.head.headers.end(), std::pair<std::string, std::string>("retry-after", "1")),
            r.head.headers.end());

  // Past the manifest and the check, the open itself fails.
  std::optional<DescriptorsRunOut> out;
  // The callback runs between the check of the path and the open, so the check still has
  // descriptors and the open does not. `out` is declared outside the callback, as a local there
  // would restore the limit before the open.
  auto opened = open_served_file(repo_, snap_ / "config.json", [&] { out.emplace(); });
  ASSERT_TRUE(out && out->ok());
  // Restored before the assertions that may leave the test, and after the check of `out`, which
  // the reset empties.
  out.reset();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), ServedFileRefusal::Unavailable);

  auto served = answer(req);
  ASSERT_EQ(served.head.status, 200u);
  EXPECT_EQ(drain(served), "0123456789");
}

// What stands at a served name when the request comes: each is refused at once, and
// the next request for a real file is served.
TEST_F(PeerFiles, APlantedFifoOrLinkIsRefusedAtOnce) {
  const fs::path outside = tmp_.path / "outside";
  fs::create_directories(outside);
  write(outside / "a.txt", "outside");
  // Opening a FIFO to read normally blocks until a writer comes, and none does here, so a plain
  // open would hang the request. The FIFO in blobs and the link to it stay inside the repository:
  // only the file's type gives them away, not its path.
  ASSERT_EQ(::mkfifo((snap_ / "pipe.bin").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((repo_ / "blobs" / "fifo").c_str(), 0600), 0);
  fs::create_symlink("../../blobs/fifo", snap_ / "linked-pipe.bin");
  fs::create_symlink(outside, snap_ / "elsewhere");
  ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
  fs::create_symlink(outside / "pipe", snap_ / "outside-pipe.bin");
  const std::string g = grant();
  struct Row {
    std::string name;
    unsigned status;
  };
  for (const auto& row : std::vector<Row>{{"pipe.bin", 403},
                                          {"linked-pipe.bin", 403},
                                          {"outside-pipe.bin", 403},
                                          {"elsewhere/a.txt", 403},
                                          {"escape.txt", 403}}) {
    auto r = answer(request("/files/models/models--org--name/" + row.name, g));
    EXPECT_EQ(r.head.status, row.status) << row.name;
    // No file in the answer means no descriptor and no session's share is kept for a refused name.
    EXPECT_FALSE(r.file) << row.name;
    // The body must not tell where a link leads. It may not repeat the requested name either, as
    // "outside-pipe.bin" contains the same word.
    EXPECT_EQ(r.head.body.find("outside"), std::string::npos) << row.name;
  }
  auto served = answer(request("/files/models/models--org--name/weights.bin", g));
  ASSERT_EQ(served.head.status, 200u);
  EXPECT_EQ(drain(served), "blob-bytes");
}

// Whatever takes the checked file's place between the check and the open (a FIFO,
// a link out of the repository, a link on a directory of the way, another file)
// is refused without waiting, and nothing outside the repository is read.
TEST_F(PeerFiles, WhatTakesTheCheckedFilesPlaceIsRefusedNotRead) {
  const fs::path outside = tmp_.path / "outside";
  fs::create_directories(outside / "sub");
  // Bears the blob's name, and a.txt the snapshot file's, so that a swapped folder link leads to a
  // file that exists. Otherwise the refusal could come merely from nothing being found.
  write(outside / "deadbeef", "outside-bytes");
  write(outside / "sub" / "a.txt", "outside-sub");
  const fs::path blob = repo_ / "blobs" / "deadbeef";
  const fs::path outside_fifo = outside / "fifo";
  ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0600), 0);
  // Gives back a swap for later: moves `at` aside, then lets `make` put something in its place.
  // Renaming keeps the first file's inode in use, so the new file cannot be given the same number,
  // which could happen after a delete.
  auto replace_with = [](const fs::path& at, std::function<void(const fs::path&)> make) {
    return [at, make] {
      const fs::path aside = at.string() + ".aside";
      fs::rename(at, aside);
      make(at);
    };
  };
  struct Row {
    std::string what;
    fs::path file;  // the requested name
    // Runs once the path has passed the check and before the file is opened.
    std::function<void()> swap;
    std::optional<ServedFileRefusal> refusal;  // none: served
    std::string bytes;
  };
  // The first row, with no swap, shows that the refusals come from the swaps. A vanished file is
  // Missing, while anything else found in its place is Forbidden, even a regular file inside the
  // repository.
  const std::vector<Row> rows = {
      {"nothing changes", snap_ / "weights.bin", [] {}, std::nullopt, "blob-bytes"},
      {"a FIFO", snap_ / "weights.bin",
       replace_with(blob, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
       ServedFileRefusal::Forbidden, ""},
      {"a link to an outside file", snap_ / "weights.bin",
       replace_with(blob, [&](const fs::path& p) { fs::create_symlink(outside / "deadbeef", p); }),
       ServedFileRefusal::Forbidden, ""},
      {"a link to an outside FIFO", snap_ / "weights.bin",
       replace_with(blob, [&](const fs::path& p) { fs::create_symlink(outside_fifo, p); }),
       ServedFileRefusal::Forbidden, ""},
      {"the blobs folder a link out", snap_ / "weights.bin",
       replace_with(repo_ / "blobs", [&](const fs::path& p) { fs::create_symlink(outside, p); }),
       ServedFileRefusal::Forbidden, ""},
      {"a folder of the way a link out", snap_ / "sub" / "a.txt",
       replace_with(snap_ / "sub", [&](const fs::path& p) { fs::create_symlink(outside / "sub", p); }),
       ServedFileRefusal::Forbidden, ""},
      {"another file", snap_ / "config.json",
       replace_with(snap_ / "config.json", [](const fs::path& p) { write(p, "other-bytes"); }),
       ServedFileRefusal::Forbidden, ""},
      {"gone", snap_ / "config.json", [&] { fs::remove(snap_ / "config.json"); }, ServedFileRefusal::Missing, ""},
  };
  for (const auto& row : rows) {
    // Each row starts from the fixture's tree.
    std::error_code ec;
    // Also clears what the last swap moved aside, since that lies under the cache too. remove_all
    // deletes links without following them, so the outside directory survives for the next row.
    fs::remove_all(tmp_.path / "cache", ec);
    SetUp();
    bool hung = false;
    // The FIFOs named are the two places where a row can leave one, so a hung open can be released
    // wherever it waits.
    auto opened = open_served_unless_hung(repo_, row.file, row.swap, {blob, outside_fifo}, hung);
    EXPECT_FALSE(hung) << row.what;
    if (!row.refusal) {
      ASSERT_TRUE(opened) << row.what;
      // The size and the content are checked apart, as the size is what a response would announce
      // before any byte is read.
      EXPECT_EQ(opened->size, row.bytes.size()) << row.what;
      EXPECT_EQ(read_all(opened->fd.get()), row.bytes) << row.what;
    } else {
      ASSERT_FALSE(opened) << row.what;
      EXPECT_EQ(opened.error(), *row.refusal) << row.what;
    }
  }
}

}  // namespace
}  // namespace gpuz::gateway
