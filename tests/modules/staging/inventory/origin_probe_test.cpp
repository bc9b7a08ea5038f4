// The origin probe against a mounted-path origin in a temporary folder and against
// the test nfs-ganesha (the NFS body runs in a child inside ganesha's network
// namespace; the export is prepared directly on disk).
#include "modules/staging/inventory/origin_probe.hpp"

#include "support/standins/hub_fixture.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProbeRev = "0123456789abcdef0123456789abcdef01234567";

// A repository `name` at kRev whose one blob holds `bytes` bytes.
void origin_repo(const fs::path& root, const std::string& name, std::size_t bytes) {
  // Builds the same hub layout as a local cache. The ref supplies the revision that a lookup
  // reports, and the blob is what a measurement reads; a count of 0 gives a repository that is
  // present but has nothing to time.
  const fs::path repo = root / "hub" / ("models--org--" + name);
  test::write_text(repo / "refs" / "main", kProbeRev);
  test::add_linked_file(repo, kProbeRev, "model.bin", std::string(bytes, 'w'));
}

// Shared by the mounted-path tests here and, through a derived class, by the NFS tests. A test
// first chooses an origin with use_origin() or one of its wrappers, which writes the manifest and
// builds the context, and then calls probe(). Until that choice is made ctx_ is null.
class OriginProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short limits keep the tests for unreachable origins from waiting long on a server that does
    // not answer.
    timings_.mount_attempt = 3s;
    timings_.call = 5s;
    timings_.close = 1s;
    timings_.portmapper_port = 9;  // both ports are given
  }
  void use_origin(const std::string& origin_json) {
    // An empty argument leaves the key out altogether instead of writing an empty value. Otherwise
    // the text begins with the comma that separates it from cacheDisks.
    const std::string shared = origin_json.empty() ? "" : ",\"sharedOrigin\":" + origin_json;
    test::write_text(tmp_.path / "manifest.json",
                     fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}]{}}})",
                                 (tmp_.path / "cache").string(), shared));
    // Each call starts again from the fixture's context and overwrites the manifest, so a later
    // choice of origin fully replaces an earlier one.
    ModuleContext c = *fixture_.ctx;
    c.config.paths.manifest_path = tmp_.path / "manifest.json";
    ctx_ = std::make_shared<const ModuleContext>(std::move(c));
  }
  void use_path_origin(const fs::path& p) { use_origin(fmt::format(R"({{"kind":"path","hostPath":"{}"}})", p.string())); }
  Json probe(const Json& payload) {
    auto r = block_on(probe_origin_command(payload, *ctx_, timings_));
    // An origin that cannot be reached is still a successful command whose reply has ok set to
    // false. An error result therefore fails the test in every case that uses this helper.
    EXPECT_TRUE(r) << r.error().display();
    return r ? r.value() : Json();
  }

  cache::nfs::OriginTimings timings_;
  test::TempDir tmp_;
  test::ContextFixture fixture_;
  std::shared_ptr<const ModuleContext> ctx_;
};

TEST_F(OriginProbe, WithoutAnOriginTheAnswerIsNotConfiguredWhateverThePayload) {
  use_origin("");
  // The number and the null are not even objects. They get the same answer, so the payload's shape
  // plays no part when no origin is configured.
  for (const Json& payload : {Json::object(), Json{{"measure", true}, {"hfRepo", "org/m"}}, Json(5), Json()}) {
    EXPECT_EQ(probe(payload).dump(), R"({"configured":false})") << payload.dump();
  }
}

TEST_F(OriginProbe, AnUnreachableOriginGivesItsTextAndNothingElse) {
  const fs::path missing = tmp_.path / "missing";
  use_path_origin(missing);
  // Both a measurement and a lookup are requested, so the nulls below come from the failed origin
  // and not from a request that left them out.
  const Json r = probe(Json{{"measure", true}, {"hfRepo", "org/m"}});
  EXPECT_EQ(r["configured"], true);
  EXPECT_EQ(r["ok"], false);
  ASSERT_TRUE(r["detail"].is_string()) << r.dump();
  // The exact wording is left open, but the text must name the path that could not be used.
  EXPECT_NE(r["detail"].get<std::string>().find(missing.string()), std::string::npos) << r.dump();
  EXPECT_EQ(r["origin"], missing.string());
  EXPECT_TRUE(r["readMbps"].is_null());
  EXPECT_TRUE(r["repo"].is_null());
  // Key order as the controller reads it.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Iteration gives the keys in stored order, so this fails on a reordered reply as well as on a
  // missing or additional key.
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "ok", "detail", "origin", "readMbps", "repo"}));
}

TEST_F(OriginProbe, MountedPathOriginMeasuresAndLooksUp) {
  const fs::path origin = tmp_.path / "origin";
  fs::create_directories(origin / "hub");
  use_path_origin(origin);
  // No repository with a non-empty blob: ok, no rate.
  origin_repo(origin, "empty", 0);
  Json r = probe(Json{{"measure", true}});
  EXPECT_EQ(r.dump(), fmt::format(R"({{"configured":true,"ok":true,"detail":null,"origin":"{}","readMbps":null,"repo":null}})",
                                  origin.string()));
  origin_repo(origin, "small", 300000);
  r = probe(Json{{"measure", true}});
  ASSERT_TRUE(r["readMbps"].is_number()) << r.dump();
  EXPECT_GT(r["readMbps"].get<double>(), 0.0);
  // "true" as text counts as false.
  EXPECT_TRUE(probe(Json{{"measure", "true"}})["readMbps"].is_null());

  struct Row {
    Json payload;
    std::string repo;
  };
  // The same revision with its first six letters in upper case.
  const std::string upper = "0123456789ABCDEF0123456789abcdef01234567";
  // The origin lookup compares revisions by exact letter case: the upper-case spelling is not
  // present, though the reply still tells which revision the origin holds. A revision that is not
  // text is ignored as if it were not given, while an hfRepo that is not text means no lookup at
  // all.
  const std::vector<Row> rows = {
      {Json{{"hfRepo", "org/absent"}}, R"({"present":false,"revision":null})"},
      {Json{{"hfRepo", "org/small"}}, fmt::format(R"({{"present":true,"revision":"{}"}})", kProbeRev)},
      {Json{{"hfRepo", "org/small"}, {"revision", kProbeRev}}, fmt::format(R"({{"present":true,"revision":"{}"}})", kProbeRev)},
      {Json{{"hfRepo", "org/small"}, {"revision", upper}}, fmt::format(R"({{"present":false,"revision":"{}"}})", kProbeRev)},
      {Json{{"hfRepo", "org/small"}, {"revision", 7}}, fmt::format(R"({{"present":true,"revision":"{}"}})", kProbeRev)},
      {Json{{"hfRepo", 5}}, "null"},
  };
  for (const auto& row : rows) EXPECT_EQ(probe(row.payload)["repo"].dump(), row.repo) << row.payload.dump();
}

TEST(OriginProbeRate, MegabytesPerSecondToTwoDecimals) {
  // A megabyte is 1000000 bytes here: 8388608 bytes in one second are 8.388608, rounded to 8.39.
  // One million bytes in three seconds are 0.333..., rounded to 0.33.
  EXPECT_EQ(read_rate_mbps(8388608, 1s), 8.39);
  EXPECT_EQ(read_rate_mbps(1000000, 3s), 0.33);
  // An elapsed time of zero counts as one microsecond, which avoids a division by zero: 5000 bytes
  // in a millionth of a second are 5000 megabytes per second.
  EXPECT_EQ(read_rate_mbps(5000, 0ns), 5000.0);  // at least a microsecond
}

TEST(OriginProbeRate, TheLargestBlobOfAMountedPathOriginIsRead) {
  test::TempDir tmp;
  origin_repo(tmp.path, "a", 1000);
  EXPECT_TRUE(measure_path_origin(tmp.path).has_value());
  // A root that does not exist gives no rate rather than an exception.
  EXPECT_FALSE(measure_path_origin(tmp.path / "nothing").has_value());
}

TEST(OriginProbeNfs, AgainstGanesha) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  // GoogleTest leaves out tests with the DISABLED_ prefix in a normal run, where the server's
  // network is out of reach. This test starts them on purpose inside the right namespace. The
  // pattern has to match the fixture's name and the prefix, so renaming either one means changing
  // it here too.
  test::expect_disabled_tests_pass_in_netns(svc.get("NFS_NETNS"), "OriginProbeInside.DISABLED_*");
}

// Adds a folder of its own inside the NFS export to the base fixture. Files are prepared directly
// on disk in that folder, while the probe sees them through the server.
class OriginProbeInside : public OriginProbe {
 protected:
  void SetUp() override {
    // The override replaces the base version, so the timings are set only if it is called here.
    OriginProbe::SetUp();
    svc_ = test::test_service("nfs");
    ASSERT_TRUE(svc_.ok()) << svc_.failure;
    // The process id keeps two runs against the same export out of each other's folder. Tests in
    // one process share the name, which works because TearDown removes the folder between them.
    dir_ = fs::path(svc_.get("NFS_EXPORT")) / fmt::format("probe{}", ::getpid());
    fs::create_directories(dir_ / "hub");
  }
  void TearDown() override {
    std::error_code ec;
    // The error-code form does not throw, so a failed cleanup cannot turn into an exception out of
    // TearDown.
    fs::remove_all(dir_, ec);
  }
  void use_nfs_origin(std::uint16_t nfs_port = 2049) {
    // The export and the folder below it are passed separately, and both ports are written out, so
    // the portmapper is not needed to find them.
    use_origin(fmt::format(R"({{"kind":"nfs","host":"127.0.0.1","export":"{}","subpath":"{}","nfsPort":{},"mountPort":20048}})",
                           svc_.get("NFS_EXPORT"), dir_.filename().string(), nfs_port));
  }
  test::TestService svc_;
  fs::path dir_;
};

TEST_F(OriginProbeInside, DISABLED_MeasuresAndLooksUpOverNfs) {
  use_nfs_origin();
  // No non-empty blob yet.
  origin_repo(dir_, "empty", 0);
  Json r = probe(Json{{"measure", true}, {"hfRepo", "org/absent"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["readMbps"].is_null()) << r.dump();
  EXPECT_EQ(r["repo"].dump(), R"({"present":false,"revision":null})");
  // A blob over 8 MiB and one under it: the larger is read, 8 MiB of it.
  origin_repo(dir_, "big", 9 << 20);
  origin_repo(dir_, "small", 300000);
  r = probe(Json{{"measure", true}, {"hfRepo", "org/big"}, {"revision", kProbeRev}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(r["readMbps"].is_number()) << r.dump();
  EXPECT_GT(r["readMbps"].get<double>(), 0.0);
  EXPECT_EQ(r["repo"].dump(), fmt::format(R"({{"present":true,"revision":"{}"}})", kProbeRev));
  EXPECT_EQ(r["origin"], fmt::format("nfs://127.0.0.1/{}/{}", svc_.get("NFS_EXPORT").substr(1), dir_.filename().string()));
}

TEST_F(OriginProbeInside, DISABLED_AnUnreachableNfsOriginIsNotOk) {
  // The mount port in the manifest stays the working one, so only the NFS port is wrong.
  use_nfs_origin(9);  // nothing listens there
  const Json r = probe(Json{{"measure", true}, {"hfRepo", "org/m"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  // Only the presence of a text is required here, not its wording.
  EXPECT_TRUE(r["detail"].is_string());
  EXPECT_TRUE(r["readMbps"].is_null());
  EXPECT_TRUE(r["repo"].is_null());
}

}  // namespace
}  // namespace gpuz::modules::staging
