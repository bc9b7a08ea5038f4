// The origin client against nfs-ganesha over real hub trees. The servers run in
// network namespaces of the test run's own (scripts/services/nfs); the bodies
// below run in a child that joined the namespace.
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/stripe.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "fetch/origin_repo.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace gpuz::cache::nfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forty hex digits, a length the revision lookup accepts. make_repo writes it to refs/main and
// uses it as the snapshot folder name, so the two agree.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
// Compared byte for byte as the end of the error message. The three escaped bytes are a UTF-8
// dash, and the space after them keeps the last escape from swallowing further characters.
const std::string kHint =
    " (the server offers no NFSv3 service \xe2\x80\x94 it may be NFSv4-only; declare an already-mounted path instead)";

// The striped reads alone move a few hundred megabytes through a sanitized build:
// on a loaded machine the bodies take minutes, only a hang takes this long.
void run_inside(const std::string& netns, const std::string& filter) {
  test::expect_disabled_tests_pass_in_netns(netns, filter);
}

TEST(NfsGanesha, NfsV3OriginInsideItsNamespace) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  // The pattern picks tests by their DISABLED_ prefix. A new test of the fixture needs that
  // prefix: without it, it would run in the ordinary pass, outside the namespace, and be skipped
  // here.
  run_inside(svc.get("NFS_NETNS"), "NfsGaneshaV3.DISABLED_*");
}

TEST(NfsGanesha, NfsV4OnlyServerInsideItsNamespace) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  // The NFSv4-only server has a namespace of its own, so its ports do not clash with those of the
  // NFSv3 one.
  run_inside(svc.get("NFS4_NETNS"), "NfsGaneshaV4.DISABLED_*");
}

// A folder of its own below the export for each test, reached as the subpath.
class NfsGaneshaV3 : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = test::test_service("nfs");
    ASSERT_TRUE(svc_.ok()) << svc_.failure;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name together keep concurrent runs on the same export out of each
    // other's folders.
    name_ = fmt::format("t{}-{}", ::getpid(), info->name());
    dir_ = fs::path(svc_.get("NFS_EXPORT")) / name_;
    // The folder must exist before a session is opened, because opening looks up each component of
    // the subpath and fails on a missing one.
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With the error code a failed cleanup does not throw. This also runs after a SetUp that
    // stopped early, when dir_ is still empty and there is nothing to remove.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  SharedOriginNfs origin() const { return test::nfs_service_origin(svc_, name_); }
  // Both ports are given, so the portmapper is not asked: point it where nothing
  // listens.
  static OriginTimings no_portmapper() {
    OriginTimings t;
    t.portmapper_port = 9;
    return t;
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and then thrown, which ends the calling test.
  OriginSession open() {
    auto s = block_on(open_origin_session(origin(), no_portmapper()));
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) throw std::runtime_error(s.error());
    return std::move(s).value();
  }
  fs::path repo(const std::string& id) const { return dir_ / "hub" / hub_repo_dir_name(id); }
  // The ref ends in a newline, so refs/main is 41 bytes long; the whole-repository test counts
  // them. The snapshot folder is made even when there are no files.
  void make_repo(const std::string& id, const std::map<std::string, std::string>& files) {
    test::write_text(repo(id) / "refs" / "main", kRev + "\n");
    fs::create_directories(repo(id) / "snapshots" / kRev);
    for (const auto& [rel, content] : files) test::add_linked_file(repo(id), kRev, rel, content);
  }

  test::TestService svc_;
  std::string name_;
  fs::path dir_;
};

TEST_F(NfsGaneshaV3, DISABLED_SubpathsAndDescriptions) {
  make_repo("org/model", {{"config.json", "{}"}, {"weights/part.bin", std::string(5000, 'w')}});
  SharedOrigin o = origin();
  auto d = block_on(describe_origin_model(o, "org/model", no_portmapper()));
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d.value());
  EXPECT_EQ(d.value()->revision, kRev);
  auto files = d.value()->files;
  // The description promises no order of files here, so they are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (SnapshotFiles{{"config.json", 2}, {"weights/part.bin", 5000}}));
  EXPECT_EQ(d.value()->total_bytes, 5002u);
  // A repository that is not there is a successful answer with no value, distinct from an error of
  // the origin.
  auto absent = block_on(describe_origin_model(o, "org/absent", no_portmapper()));
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent.value());
  // A main ref naming a revision without its snapshot is not a complete copy.
  test::write_text(repo("org/gone") / "refs" / "main", std::string(40, 'b'));
  fs::create_directories(repo("org/gone") / "snapshots" / std::string(40, 'c'));
  auto gone = block_on(describe_origin_model(o, "org/gone", no_portmapper()));
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(gone.value());

  struct Row {
    std::string subpath;
    std::string error;  // empty: opens
  };
  fs::create_directories(dir_ / "models" / "cache");
  test::write_text(dir_ / "models" / "file", "x");
  // Doubled, leading and trailing slashes and "." components are tolerated. A regular file as the
  // last component gets the same "not found" as a missing name, because the subpath has to end in
  // a directory.
  for (const auto& row : std::vector<Row>{
           {name_ + "/models//cache/", ""},
           {"/" + name_ + "/models/./cache", ""},
           {name_ + "/models/file",
            fmt::format("nfs origin: subpath component \"file\" not found under nfs://127.0.0.1{}/{}/models/file",
                        svc_.get("NFS_EXPORT"), name_)},
           {name_ + "/nowhere", fmt::format("nfs origin: subpath component \"nowhere\" not found under "
                                            "nfs://127.0.0.1{}/{}/nowhere",
                                            svc_.get("NFS_EXPORT"), name_)},
       }) {
    SCOPED_TRACE(row.subpath);
    auto o2 = origin();
    o2.subpath = row.subpath;
    auto s = block_on(open_origin_session(o2, no_portmapper()));
    if (row.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      // The transfer size settled at opening has to be usable: above zero, and no larger than the
      // client's own limit.
      EXPECT_GT(s->read_size, 0u);
      EXPECT_LE(s->read_size, kMaxTransferSize);
      block_on(close_origin_session(std::move(s).value()));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), row.error);
    }
  }
}

TEST_F(NfsGaneshaV3, DISABLED_RevisionsFromRefs) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> refs;
    // No value means that the lookup succeeds and finds no usable revision.
    std::optional<std::string> revision;
  };
  const std::string a(40, 'a');
  // 64 characters, the second accepted length beside 40. The upper case letters have to come back
  // unchanged.
  const std::string b = std::string(63, 'B') + "c";
  // "main" wins although "dev" sorts before it. Without "main" the first name in byte order
  // decides: "beta" comes before "stable", so b is expected, without its newline. A value of 41
  // characters or with a non-hex letter gives no revision.
  const std::vector<Row> rows = {
      {"main beside dev", {{"dev", a}, {"main", b}}, b},
      {"first in byte order without main", {{"stable", a}, {"beta", b + "\n"}}, b},
      {"trailing newline and blanks", {{"main", "  " + a + "\n"}}, a},
      {"41 characters", {{"main", a + "a"}}, std::nullopt},
      {"a letter g", {{"main", std::string(39, 'a') + "g"}}, std::nullopt},
      {"no refs", {}, std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    fs::path r = dir_ / fmt::format("repo{}", i);
    // Made explicitly so that the row without refs still has a directory to look up.
    fs::create_directories(r);
    for (const auto& [name, content] : rows[i].refs) test::write_text(r / "refs" / name, content);
  }
  // One session serves all the rows; it is opened after the folders are in place and closed once
  // at the end.
  auto s = open();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    auto r = block_on(lookup_origin_dir(s, s.root, fmt::format("repo{}", i)));
    ASSERT_TRUE(r.ok() && r.value());
    auto rev = block_on(resolve_origin_revision(s, *r.value()));
    ASSERT_TRUE(rev.ok()) << rev.error();
    EXPECT_EQ(rev.value(), rows[i].revision);
  }
  block_on(close_origin_session(std::move(s)));
}

TEST_F(NfsGaneshaV3, DISABLED_LinkPolicyOfSnapshotWalks) {
  // Each row is one repository whose snapshot holds "good" (a blob link) and the
  // row's own entry.
  struct Row {
    const char* what;
    std::function<void(const fs::path& snap)> plant;
    std::string error;          // empty: the walk succeeds
    SnapshotFiles extra_files;  // what the row's entry adds
  };
  // Builds a chain whose last link is "entry". For 8 links, l0 points to "end", l1 to l0 and so on
  // up to l6, and "entry" points to l6, so resolving "entry" follows 8 links in all.
  auto chain = [](int links) {
    return [links](const fs::path& snap) {
      test::write_text(snap / "end", "12345");
      std::string prev = "end";
      for (int i = 0; i < links; ++i) {
        std::string name = i + 1 == links ? "entry" : fmt::format("l{}", i);
        fs::create_symlink(prev, snap / name);
        prev = name;
      }
    };
  };
  // Targets are relative to snapshots/<revision>: two steps up is the repository itself, so
  // "../../blobs" stays inside, while a third step reaches the hub folder and escapes. Eight links
  // are followed and nine are refused. Links to a directory or to nothing are left out without an
  // error.
  const std::vector<Row> rows = {
      {"escaping link", [](const fs::path& snap) { fs::create_symlink("../../../outside", snap / "entry"); },
       "nfs origin: symlink escapes the repository", {}},
      {"absolute link", [](const fs::path& snap) { fs::create_symlink("/etc/hostname", snap / "entry"); },
       "nfs origin: absolute symlink target refused", {}},
      {"chain of 8", chain(8), "", {{"end", 5}, {"entry", 5}}},
      {"chain of 9", chain(9), "nfs origin: symlink chain too deep", {}},
      {"link to a directory", [](const fs::path& snap) { fs::create_symlink("../../blobs", snap / "entry"); }, "", {}},
      {"dangling link", [](const fs::path& snap) { fs::create_symlink("../../blobs/none", snap / "entry"); }, "", {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = fmt::format("org/links{}", i);
    make_repo(id, {{"good", "abc"}});
    rows[i].plant(repo(id) / "snapshots" / kRev);
  }
  SharedOrigin o = origin();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    auto d = block_on(describe_origin_model(o, fmt::format("org/links{}", i), no_portmapper()));
    // A refused link fails the description as a whole, even though "good" beside it is readable.
    if (!rows[i].error.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), rows[i].error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_TRUE(d.value());
    auto files = d.value()->files;
    std::sort(files.begin(), files.end());
    SnapshotFiles want = rows[i].extra_files;
    want.emplace_back("good", 3);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    SnapshotFiles filtered;
    for (const auto& f : files) {
      // Drops names the rows do not list, such as the l0 to l6 links of the chain of 8. "entry" is
      // kept, so a directory link or dangling link that was wrongly listed would still show up.
      if (f.first == "good" || f.first == "entry" || f.first == "end") filtered.push_back(f);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(filtered, want);
  }
}

TEST_F(NfsGaneshaV3, DISABLED_ListingsAndProbe) {
  make_repo("org/a", {{"f", "1"}});
  make_repo("org/b", {{"f", "22"}});
  make_repo("org/c", {{"f", "333"}});
  make_repo("org/d", {{"f", "4444"}});
  // In-flight copies and seeds beside a repository: never models of their own.
  const fs::path hub = dir_ / "hub";
  for (std::string staging : {hub_repo_dir_name("org/a") + ".staging-tmp",
                              hub_repo_dir_name("org/a") + ".staging-tmp-" + kRev}) {
    test::write_text(hub / staging / "refs" / "main", kRev);
    test::write_text(hub / staging / "snapshots" / kRev / "f", "x");
  }
  // Two names that begin like a repository but are none: a plain file, and a prefix with no
  // organisation or model after it.
  test::write_text(hub / "models--file--entry", "not a directory");
  fs::create_directories(hub / "models--");
  // Empty snapshots: skipped; another revision than main's: listed on NFS.
  test::write_text(hub / "models--org--empty" / "refs" / "main", kRev);
  fs::create_directories(hub / "models--org--empty" / "snapshots");
  test::write_text(hub / "models--org--other" / "refs" / "main", kRev);
  // Its only snapshot is named eee..., while main names kRev. The listing still contains it and
  // reports main's revision, as the loop below checks.
  test::write_text(hub / "models--org--other" / "snapshots" / std::string(40, 'e') / "f", "55555");

  SharedOrigin o = origin();
  ASSERT_TRUE(block_on(probe_origin(o, no_portmapper())).ok());
  auto all = block_on(list_origin_models(o, 100, no_portmapper()));
  ASSERT_TRUE(all.ok()) << all.error();
  std::vector<std::string> ids;
  for (const auto& e : all.value()) {
    ids.push_back(e.repo_id);
    EXPECT_EQ(e.revision, kRev);
  }
  // Exact equality checks two things: the staging folders, the plain file, the bare prefix and the
  // empty repository are absent, and the ids come in sorted order.
  EXPECT_EQ(ids, (std::vector<std::string>{"org/a", "org/b", "org/c", "org/d", "org/other"}));
  // The tree size counts links and blobs: "1" blob plus the link's own length.
  EXPECT_GT(all.value()[0].size, 1u);
  // The limit keeps the first models in id order, so the third of three is org/c.
  auto three = block_on(list_origin_models(o, 3, no_portmapper()));
  ASSERT_TRUE(three.ok()) << three.error();
  ASSERT_EQ(three.value().size(), 3u);
  EXPECT_EQ(three.value()[2].repo_id, "org/c");

  auto empty_origin = origin();
  // The session opens because the folder exists. The missing "hub" below it then gives an empty
  // list, not an error, unlike a whole-repository fetch, which fails on it.
  empty_origin.subpath = name_ + "/hub";  // a root without "hub" below it
  auto none = block_on(list_origin_models(SharedOrigin{empty_origin}, 10, no_portmapper()));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none.value().empty());
}

// The tool prints the 64 hex digits before the file name. Only the digits are kept, so that two
// paths with the same content compare equal.
std::string sha256sum(const fs::path& p) {
  test::ProcessOptions opts;
  opts.own_netns = false;
  auto r = test::run_process({"sha256sum", p.string()}, opts);
  return r.out.substr(0, 64);
}

TEST_F(NfsGaneshaV3, DISABLED_ExactAndStripedReads) {
  const std::uint64_t size = 64ull << 20;
  {
    std::ofstream out(dir_ / "big.bin", std::ios::binary);
    // The fixed seed gives the same bytes on each run. Random content makes a stripe written at
    // the wrong offset visible, which a uniform file would hide.
    std::mt19937_64 gen(7);
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t i = 0; i < size / chunk.size(); ++i) {
      // Eight bytes per step fill the chunk exactly, since 1 MiB is a multiple of 8.
      for (std::size_t j = 0; j < chunk.size(); j += 8) {
        std::uint64_t v = gen();
        std::memcpy(chunk.data() + j, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.write("tail", 4);  // not a multiple of a stripe
  }
  const std::uint64_t total = size + 4;
  auto s = open();
  auto found = block_on(nfs_lookup(s, s.root, "big.bin"));
  ASSERT_TRUE(found.ok() && found.value());
  // The handle is kept past the session that found it: that session is closed below, and the
  // striped reads use the handle with sessions of their own.
  const Handle fh = found.value()->handle;

  // An exact range across several READs.
  auto range = block_on(read_origin_file_exact(s, fh, 5, 3 << 20));
  ASSERT_TRUE(range.ok()) << range.error();
  // Whole files are read at once below: a character at a time, a sanitized
  // unoptimised build spends minutes on these few hundred megabytes under load.
  const std::string origin_bytes = test::slurp(dir_ / "big.bin");
  ASSERT_EQ(origin_bytes.size(), total);
  EXPECT_TRUE(range.value() == origin_bytes.substr(5, 3 << 20));
  // Starts 10 bytes before the end and asks for 20. A file that runs out is an error, not a short
  // result.
  auto past = block_on(read_origin_file_exact(s, fh, total - 10, 20));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "origin file ended before the planned size");
  block_on(close_origin_session(std::move(s)));

  const std::string local_dir = test::make_temp_dir();
  const fs::path local = fs::path(local_dir) / "big.part";
  std::uint64_t received = 0;
  std::size_t calls = 0;
  StripedReadInput input;
  input.destination = local;
  input.progress = [&](std::string_view event, std::uint64_t n) {
    EXPECT_EQ(event, "received");
    received += n;
    ++calls;
  };
  input.origin = origin();
  input.timings = no_portmapper();
  input.file = fh;
  input.start = 0;
  input.end = total;
  input.limiter = traffic::new_transfer_pacer(std::nullopt);
  auto r = block_on(striped_origin_read(input));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(received, total);
  // 64 MiB and 4 bytes: one call for each full MiB and one for the tail make 65.
  EXPECT_EQ(calls, 65u);
  EXPECT_EQ(sha256sum(local), sha256sum(dir_ / "big.bin"));

  // A resumed copy appends to what is there and never rewrites its first bytes.
  const std::uint64_t have = (10ull << 20) + 3;
  fs::resize_file(local, have);
  {
    // Opened for reading and writing so that the file is not truncated. The mark replaces the
    // first 4 bytes and leaves the length alone; a reader that fetched the head again would wipe
    // it out.
    std::fstream f(local, std::ios::in | std::ios::out | std::ios::binary);
    f.write("MARK", 4);
  }
  // The start has to equal the length of the local file, because the read continues where the
  // existing bytes end.
  input.start = have;
  input.progress = nullptr;
  auto resumed = block_on(striped_origin_read(input));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(fs::file_size(local), total);
  {
    const std::string resumed_bytes = test::slurp(local);
    ASSERT_EQ(resumed_bytes.size(), total);
    EXPECT_EQ(resumed_bytes.substr(0, 4), "MARK");
    EXPECT_TRUE(std::string_view(resumed_bytes).substr(4) == std::string_view(origin_bytes).substr(4));
  }

  // Several files through one read: each file that asks for a digest gets the one
  // of exactly its own bytes, in order (a digest primed with a head it already
  // holds included), however the stripes of the files arrive; a file without a
  // digest is written all the same.
  {
    // One byte past 30 MiB, so that the end of the first file and the start of the second fall
    // inside a MiB rather than on its edge.
    const std::uint64_t cut = (30ull << 20) + 1;
    struct Case {
      std::string name;
      std::uint64_t start, end;
      bool digest;
      std::string head;  // fed to the digest before the read, as a resumed file's
    };
    // "resumed.part" covers exactly 40 MiB from offset 9 and has those 9 bytes in its digest
    // already. "empty.part" has nothing to read, so its digest is that of no input. "last.part"
    // starts at 11 MiB without a head, so its digest covers the range alone and not the whole
    // file.
    const std::vector<Case> cases = {{"first.part", 0, cut, true, ""},
                                     {"plain.part", cut, total, false, ""},
                                     {"resumed.part", 9, (40ull << 20) + 9, true, origin_bytes.substr(0, 9)},
                                     {"empty.part", 5, 5, true, ""},
                                     {"last.part", 11ull << 20, total, true, ""}};
    StripedReadsInput many;
    many.origin = origin();
    many.timings = no_portmapper();
    std::vector<std::shared_ptr<Digest>> digests;
    for (const auto& c : cases) {
      StripedReadPart part;
      part.destination = fs::path(local_dir) / c.name;
      part.file = fh;
      part.start = c.start;
      part.end = c.end;
      // A part that starts above 0 expects its earlier bytes on disk, so the destination is first
      // filled with the origin's bytes up to the start.
      if (c.start > 0) std::ofstream(part.destination, std::ios::binary) << origin_bytes.substr(0, c.start);
      if (c.digest) {
        part.digest = std::make_shared<Digest>();
        part.digest->update(c.head);
      }
      // Keeps a share of the digest before the part is moved away. A part without one adds a null
      // pointer, so the indexes still match those of the cases.
      digests.push_back(part.digest);
      many.parts.push_back(std::move(part));
    }
    auto read = block_on(striped_origin_read_parts(std::move(many)));
    ASSERT_TRUE(read.ok()) << read.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const std::string got = test::slurp(fs::path(local_dir) / c.name);
      // The file is compared from byte 0 to the end of its range, the bytes written beforehand
      // included.
      EXPECT_TRUE(std::string_view(got) == std::string_view(origin_bytes).substr(0, c.end)) << c.name;
      if (!c.digest) continue;
      // The digest covers the head it was fed plus the range read, which can be less than the
      // file: for "last.part" the first 11 MiB are not in it.
      const std::string want = c.head + origin_bytes.substr(c.start, c.end - c.start);
      EXPECT_EQ(digests[i]->finish_hex(), test::sha256_hex(want)) << c.name;
    }
  }
  fs::remove_all(local_dir);

  // A reader whose session cannot open fails the whole read with that failure.
  auto bad = input;
  bad.origin.subpath = name_ + "/nowhere";
  bad.destination = fs::path(test::make_temp_dir()) / "x.part";
  // Back to 0, because the copied input still carries the resumed offset and the new destination
  // has no bytes yet.
  bad.start = 0;
  auto failed = block_on(striped_origin_read(bad));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("subpath component \"nowhere\" not found"), std::string::npos) << failed.error();
}

// A TCP relay in front of a ganesha port that records the peer port of every
// connection and may refuse peers below 1024.
class Relay {
 public:
  Relay(std::uint16_t target, bool refuse_reserved) : target_(target), refuse_(refuse_reserved) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_, 16);
    // The port was left at 0, so the kernel chose a free one at bind; it is read back here for
    // port().
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listener is ready and every member is constructed. The thread uses
    // pumps_, m_ and peers_, which are declared after thread_, so it must not start in the
    // initializer list.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    // The flag ends the pump loops, and shutting the listener down wakes a blocked accept4 with an
    // error, which ends accept_loop.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The accepting thread is joined first because it is the one that appends to pumps_; after
    // that the list no longer changes and can be walked.
    thread_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since the accepting thread may add a peer at any moment.
  std::vector<std::uint16_t> peers() {
    std::lock_guard lk(m_);
    return peers_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      int c = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) return;
      const std::uint16_t pport = ntohs(peer.sin_port);
      {
        std::lock_guard lk(m_);
        // Recorded before the refusal below, so refused attempts count too. The source port test
        // relies on this to see both tries.
        peers_.push_back(pport);
      }
      // The refusal comes after the accept: the client's connect succeeds and the connection is
      // then dropped, as by a server that looks at the source port.
      if (refuse_ && pport < 1024) {
        ::close(c);
        continue;
      }
      pumps_.emplace_back([this, c] { pump(c); });
    }
  }
  // Carries bytes both ways between one client and the target. The upstream socket is not bound,
  // so the server sees the relay's own port and not the client's; the client's port is known only
  // from peers_.
  void pump(int c) {
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(c);
      ::close(u);
      return;
    }
    char buf[65536];
    for (int rounds = 0; rounds < 1000000 && !stop_; ++rounds) {
      pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      // The 200 ms timeout brings an idle connection back to the check of stop_, so the destructor
      // does not wait for the client to hang up.
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read as well: the read then returns 0 or fails, which ends the
        // loop.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        // fds[1 - i] is the opposite side. End of file, an error or a short write on either side
        // closes both directions.
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(c);
    ::close(u);
  }

  std::uint16_t target_;
  bool refuse_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pumps_;
  std::mutex m_;
  std::vector<std::uint16_t> peers_;
};

TEST_F(NfsGaneshaV3, DISABLED_SourcePorts) {
  make_repo("org/a", {{"f", "1"}});
  {
    // A server that refuses reserved ports is mounted on the second attempt.
    Relay mount(20048, true), nfs(2049, true);
    auto o = origin();
    o.mountPort = mount.port();
    o.nfsPort = nfs.port();
    auto s = block_on(open_origin_session(o, no_portmapper()));
    ASSERT_TRUE(s.ok()) << s.error();
    // The NFS connection passes through a refusing relay too, so a successful listing shows that
    // it also got past the refusal of reserved ports.
    auto listing = block_on(read_origin_dir(s.value(), s->root));
    ASSERT_TRUE(listing.ok()) << listing.error();
    block_on(close_origin_session(std::move(s).value()));
    auto peers = mount.peers();
    // Exactly two attempts: the first from a reserved port between 512 and 1023, which the relay
    // drops, the second from an ordinary port.
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_LT(peers[0], 1024);
    EXPECT_GE(peers[0], 512);
    EXPECT_GE(peers[1], 1024);
  }
  {
    // The portmapper is asked from an ordinary port, MOUNT from a reserved one.
    Relay portmapper(111, false), mount(20048, false);
    auto o = origin();
    o.mountPort = mount.port();
    // Without an NFS port the portmapper has to be asked. The MOUNT port is still given, which is
    // why one portmapper connection is expected below.
    o.nfsPort.reset();
    OriginTimings t;
    t.portmapper_port = portmapper.port();
    auto s = block_on(open_origin_session(o, t));
    ASSERT_TRUE(s.ok()) << s.error();
    // The NFS connection goes to the port the portmapper named and not through a relay, so its
    // source port is read from the session itself.
    EXPECT_GE(s->nfs->local_port(), 512);
    EXPECT_LT(s->nfs->local_port(), 1024);
    block_on(close_origin_session(std::move(s).value()));
    ASSERT_EQ(portmapper.peers().size(), 1u);
    EXPECT_GE(portmapper.peers()[0], 1024);
    ASSERT_EQ(mount.peers().size(), 1u);
    EXPECT_LT(mount.peers()[0], 1024);
  }
}

TEST(NfsGaneshaV4, DISABLED_AnNfsV4OnlyServerEndsInTheHint) {
  auto svc = test::test_service("nfs");
  ASSERT_TRUE(svc.ok()) << svc.failure;
  struct Row {
    const char* what;
    // No value means that the port has to come from the portmapper.
    std::optional<std::uint16_t> mount_port, nfs_port;
    std::string failure;
  };
  const std::string display = "nfs://127.0.0.1" + svc.get("NFS4_EXPORT");
  // With both ports given the portmapper is skipped and the MOUNT call itself is turned down on
  // 2049. With the NFS port alone, MOUNT is still looked up first, so the failure is the same as
  // with no port at all.
  for (const auto& row : std::vector<Row>{
           {"ports from the portmapper", std::nullopt, std::nullopt,
            "portmapper: MOUNT version 3 over TCP is not registered (PROG_UNAVAIL)"},
           {"MOUNT asked on 2049", 2049, 2049, "MNT: RPC not accepted: PROG_UNAVAIL"},
           {"NFS version 3 asked on 2049", std::nullopt, 2049,
            "portmapper: MOUNT version 3 over TCP is not registered (PROG_UNAVAIL)"},
       }) {
    SCOPED_TRACE(row.what);
    SharedOriginNfs o;
    o.host = "127.0.0.1";
    o.export_ = svc.get("NFS4_EXPORT");
    o.mountPort = row.mount_port;
    o.nfsPort = row.nfs_port;
    // Default timings on purpose: unlike the NFSv3 tests, these rows need the real portmapper to
    // answer.
    auto s = block_on(open_origin_session(o));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "nfs origin: mount " + display + " failed: " + row.failure + kHint);
  }
}


// The whole repository over NFS into a local hub: a staging left by an earlier call
// of the same revision is resumed (reported first), a remainder of exactly 8 MiB
// goes through the striped reader and one byte less through the exact reader, links
// are re-created, and the result is equal to the origin's files. The striped file
// is hashed as it arrives, its resumed head included, and the digest is tied to the
// published file.
TEST_F(NfsGaneshaV3, DISABLED_WholeRepositoryFetch) {
  // 8393608 bytes. With the first 5000 already staged, 8388608 remain, which is exactly 8 MiB.
  std::string striped(8388608 + 5000, 's');
  // Single odd bytes in a uniform file, one in the staged head and one in the fetched remainder,
  // so that a shifted or lost piece changes the digest.
  striped[17] = 'h';
  striped[8388608] = 't';
  std::string exact(8388607, 'e');
  exact[123] = 'x';
  make_repo("org/whole", {{"config.json", "{\"a\":1}"}, {"big.bin", striped}, {"w/exact.bin", exact}});
  test::TempDir local;
  const fs::path dest = local.path / "hub" / hub_repo_dir_name("org/whole");
  const fs::path staging = path_with_suffix(dest, ".staging-tmp");
  // Blobs are named by the digest of their full content, so a partial blob is staged under the
  // name of the finished one.
  const auto exact_blob = fs::path("blobs") / test::sha256_hex(exact);
  // The marker ties the staging to a revision. It equals the one in refs/main, so the partial
  // blobs below are kept; the second fetch shows the opposite case.
  test::write_text(staging / ".gpuz-staging-revision", kRev);
  test::write_text(staging / exact_blob, exact.substr(0, 1000));
  const auto striped_blob = fs::path("blobs") / test::sha256_hex(striped);
  test::write_text(staging / striped_blob, striped.substr(0, 5000));
  std::vector<std::pair<cache::TransferEvent, std::uint64_t>> events;
  std::mutex m;
  fetch::OriginRepoFetch req;
  req.origin = origin();
  req.hf_repo = "org/whole";
  req.destination = dest;
  req.timings = no_portmapper();
  req.sink = [&](cache::TransferEvent e, std::uint64_t n) {
    // The lock allows for events that arrive from more than one thread.
    std::lock_guard lk(m);
    events.emplace_back(e, n);
  };
  req.arrived = std::make_shared<std::vector<cache::weights::ArrivedDigest>>();
  auto r = block_on(fetch::fetch_origin_repo(req));
  ASSERT_TRUE(r.ok()) << cache::fmt_copy_error(r.error());
  ASSERT_FALSE(events.empty());
  // 5000 and 1000 staged bytes, announced in one event before any received bytes.
  EXPECT_EQ(events.front(), std::make_pair(cache::TransferEvent::Resumed, std::uint64_t{6000}));
  std::uint64_t received = 0;
  for (auto& [e, n] : events) received += e == cache::TransferEvent::Received ? n : 0;
  // 8388608 for the striped file, 8387607 for the exact one, 7 for config.json and 41 for
  // refs/main with its newline: 16776263 bytes. Resumed bytes are not counted as received.
  EXPECT_EQ(received, striped.size() - 5000 + exact.size() - 1000 + 7 + kRev.size() + 1);  // and refs/main
  // One entry: the striped file has its digest noted on arrival, the two smaller ones do not.
  ASSERT_EQ(req.arrived->size(), 1u);
  auto published = cache::weights::arrived_digest_of(dest / striped_blob, test::sha256_hex(striped));
  ASSERT_TRUE(published);
  EXPECT_EQ(req.arrived->front().sha256, published->sha256);
  // Inode and modification time have to match the published blob, since they are what ties the
  // digest to this very file after it has left the staging folder.
  EXPECT_EQ(req.arrived->front().inode, published->inode);
  EXPECT_EQ(req.arrived->front().mtime_ns, published->mtime_ns);
  req.arrived = nullptr;
  for (const auto& [rel, content] : std::map<std::string, std::string>{
           {"config.json", "{\"a\":1}"}, {"big.bin", striped}, {"w/exact.bin", exact}}) {
    std::ifstream in(dest / "snapshots" / kRev / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(test::sha256_hex(ss.str()), test::sha256_hex(content)) << rel;
    // The link targets are compared as text, so a link with another path to the same bytes would
    // fail.
    EXPECT_EQ(fs::read_symlink(dest / "snapshots" / kRev / rel), fs::read_symlink(repo("org/whole") / "snapshots" / kRev / rel));
  }
  // After publishing, neither the staging folder nor its marker may remain, the marker not even
  // inside the destination.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(dest / ".gpuz-staging-revision"));

  // A staging that names another revision is rebuilt: a reset, then nothing resumed.
  events.clear();
  fs::remove_all(dest);
  test::write_text(staging / ".gpuz-staging-revision", std::string(40, 'f'));
  // A leftover of the other revision. It must not survive the rebuild and end up in the published
  // repository.
  test::write_text(staging / "stray", "x");
  ASSERT_TRUE(block_on(fetch::fetch_origin_repo(req)).ok());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, cache::TransferEvent::Reset);
  EXPECT_EQ(events[1], std::make_pair(cache::TransferEvent::Resumed, std::uint64_t{0}));
  EXPECT_FALSE(fs::exists(dest / "stray"));

  // Cancelled: ends at once, nothing retried.
  fs::remove_all(dest);
  // Set before the fetch begins, so the cancellation is found without waiting for a transfer.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  req.cancel = flag;
  auto c = block_on(fetch::fetch_origin_repo(req));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(cache::fmt_copy_error(c.error()), "Model transfer cancelled by the operator");

  // An unowned destination is left alone.
  req.cancel = nullptr;
  test::write_text(dest / "mine.txt", "operator's");
  auto refused = block_on(fetch::fetch_origin_repo(req));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(cache::fmt_copy_error(refused.error()), "refusing to write into a model cache not owned by GPU Zorvane");

  // No hub on the origin: three attempts, the last error named.
  fs::remove_all(dir_ / "hub");
  // The foreign file has to go as well, or the fetch would be refused before it ever asked the
  // origin.
  fs::remove_all(dest);
  // Created just before the fetch so that the count below covers this call alone.
  test::LogCapture logs;
  auto missing = block_on(fetch::fetch_origin_repo(req));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(cache::fmt_copy_error(missing.error()),
            "nfs origin: whole-repo fetch failed after 3 attempts: nfs origin: hub dir not found");
  EXPECT_EQ(cache::copy_error_failure_class(missing.error()), std::optional<std::uint8_t>(9));
  // The line is logged between attempts: three attempts have two gaps, and the last failure is
  // returned instead.
  EXPECT_EQ(logs.count({"nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir"}), 2u);
}

}  // namespace
}  // namespace gpuz::cache::nfs
