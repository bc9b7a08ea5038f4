// Engine image staging against the test run's real engine and the registry
// stand-in (tests/support/standins/registry.py) in the engine's network namespace: a LAN
// registry over TLS with client certificates and a grant, and a plain upstream
// registry on loopback.
#include "fetch/image/engine_image.hpp"

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "registry/image_reference.hpp"
#include "fetch/image/image_support.hpp"
#include "fetch/image/records.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/log_capture.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace gpuz;
using namespace gpuz::fetch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string registry_script() { return gpuz::test::source_dir() + "/tests/support/standins/registry.py"; }

// Only text ended by a newline counts as a line, so a log entry still being written is left out:
// "a\nb" gives just "a". A file that is missing or unreadable gives an empty list, which callers
// see as no requests yet.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  auto text = read_file(p);
  if (!text) return out;
  std::string line;
  for (char c : *text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// One registry.py inside the engine's namespace.
class TestRegistry {
 public:
  // Returns only once the server has written its port file, so port() is final for every later
  // caller. With no tls_args the command line carries no certificate or grant options, which is
  // how the upstream instance is started.
  TestRegistry(const test::TestEngine& engine, const fs::path& dir, const std::string& content,
               const std::string& listen, std::vector<std::string> tls_args)
      : dir_(dir) {
    fs::create_directories(dir);
    std::vector<std::string> args = engine.netns_prefix();
    for (std::string a : {std::string(test::kTestPython), registry_script(), std::string("--content"), content,
                          std::string("--listen"), listen, std::string("--port-file"), (dir / "port").string(),
                          std::string("--log"), (dir / "requests.log").string()})
      args.push_back(a);
    for (auto& a : tls_args) args.push_back(a);
    test::ProcessOptions opts;
    // The command already begins with the prefix that enters the engine's network namespace. A
    // namespace of its own would put the server where the engine can't reach it.
    opts.own_netns = false;
    daemon_ = std::make_unique<test::Daemon>(args, opts);
    // Waits at most 200 times 50 ms, about ten seconds. If the file never appears, the read below
    // fails and the exception carries the server's own error output.
    for (int i = 0; i < 200 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(50ms);
    auto port = read_file(dir / "port");
    if (!port) throw std::runtime_error("registry.py did not start listening: " + daemon_->err());
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const { return lines_of(dir_ / "requests.log"); }
  // Counts log lines, not occurrences: a line holding the piece twice adds one. The log is read
  // again on each call, so tests compare the numbers before and after a staging.
  std::size_t count(std::string_view piece) const {
    std::size_t n = 0;
    for (const auto& l : requests()) n += l.find(piece) != std::string::npos;
    return n;
  }

 private:
  fs::path dir_;
  std::unique_ptr<test::Daemon> daemon_;
  std::uint16_t port_ = 0;
};

// What one staging returned and how many messages of two types it sent. The result starts as an
// error, so a value that was never filled in can't pass an ok() check.
struct Staged {
  Result<std::string, std::string> result = Err{std::string("not run")};
  std::size_t refreshes = 0;
  std::size_t images_events = 0;
};

}  // namespace

// The edge cases of staging as one table against the real engine.
TEST(EngineImageStagingEngine, LanRegistryUpstreamAndFallbacks) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string content = engine_service.get("DOCKERD_IMAGE_EXPORT");
  const std::string certs = engine_service.get("DOCKERD_CERTS_DIR");
  const std::string tls_host = engine_service.get("DOCKERD_TLS_ADDRESS");
  ASSERT_FALSE(content.empty() || certs.empty() || tls_host.empty()) << "service dockerd lacks a registry setting";
  // A registry digest is the SHA-256 of the manifest's exact bytes, so the file is hashed as read.
  // Parsing and writing it out again could change the bytes and give a digest that the registry
  // doesn't serve.
  const std::string manifest = read_file(fs::path(content) / "manifest.json").value();
  Digest sha;
  sha.update(manifest);
  const std::string digest = "sha256:" + sha.finish_hex();

  // One CA signs both sides. The engine checks the registry's certificate against it, which needs
  // tls_host among the certificate's names, and the registry checks the node's client certificate
  // against the same CA.
  test::TestPki pki(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "registry"}, {"issuer", "ca"}, {"sans", {tls_host}}, {"eku", "server"}},
      {{"name", "node"}, {"issuer", "ca"}, {"eku", "client"}},
  }));
  test::StagingFolders f;
  test::write_node_identity(f.identity(), pki.at("ca").cert_pem, pki.at("node").cert_pem, pki.at("node").key_pem);
  const fs::path grant_file = f.tmp.path / "grant";
  test::write_text(grant_file, "g-fresh");
  TestRegistry lan(engine, f.tmp.path / "lan", content, tls_host,
                   {"--tls-cert", pki.at("registry").cert_path, "--tls-key", pki.at("registry").key_path,
                    "--client-ca", pki.at("ca").cert_path, "--grant-file", grant_file.string()});
  TestRegistry upstream(engine, f.tmp.path / "upstream", content, "127.0.0.1", {});
  const std::string up = fmt::format("127.0.0.1:{}", upstream.port());

  auto docker = test::engine_client(engine);
  std::vector<std::string> added;
  // Runs on every way out of the test, including a failed ASSERT, so the shared engine keeps no
  // test tags. It refers to the list rather than copying it, so names added later are removed too.
  // Names are added before their staging runs, hence a removal that fails is ignored.
  struct Cleanup {
    std::shared_ptr<const DockerClient> docker;
    std::vector<std::string>& names;
    ~Cleanup() {
      for (const auto& n : names) (void)block_on(docker->remove_image(n));
    }
  } cleanup{docker, added};

  // Each call gets its own queue and controller, so the counts in Staged belong to that staging
  // alone. The folders, the engine and its images carry over, and the later steps depend on that.
  auto run = [&](const std::string& image, std::optional<LanRegistrySource> source) {
    auto q = OutboundQueue::make(256);
    test::RefreshingController controller(std::move(q.second), "g-fresh");
    auto env = f.env(docker, q.first);
    // The real engine looks for registry certificates in its own directory, so the temporary
    // folder that env() sets would go unseen.
    env.certs_base = certs;
    Staged s;
    s.result = block_on(stage_engine_image_with(env, image, std::move(source), std::string("op-1")));
    // Must come before the counting: stop() also collects messages still waiting in the queue.
    controller.stop();
    s.refreshes = controller.of_type("worker:transfer_grant_refresh_request").size();
    s.images_events = controller.of_type("worker:images_event").size();
    return s;
  };
  auto lan_source = [&](std::string grant) { return LanRegistrySource{tls_host, lan.port(), std::move(grant), "node-a"}; };
  auto tags_now = [&] {
    std::vector<std::string> tags;
    // The result is held in a named variable because the loop walks a reference into it. Calling
    // value() on a temporary would leave that reference dangling.
    const auto listed = block_on(docker->list_images());
    for (const auto& img : listed.value())
      for (const auto& t : img.repo_tags) tags.push_back(t);
    return tags;
  };
  auto has_tag = [&](const std::string& t) {
    auto all = tags_now();
    return std::find(all.begin(), all.end(), t) != all.end();
  };

  // A LAN pull by tag: the image carries its canonical name and no LAN name.
  const std::string by_tag = "lan-only.test/team/engine:1";
  added.push_back(by_tag);
  Staged tagged = run(by_tag, lan_source("g-fresh"));
  ASSERT_TRUE(tagged.result.ok()) << tagged.result.error();
  EXPECT_TRUE(tagged.result->starts_with("sha256:")) << *tagged.result;
  EXPECT_TRUE(has_tag(by_tag));
  for (const auto& t : tags_now()) EXPECT_FALSE(t.starts_with(tls_host)) << t;
  EXPECT_EQ(tagged.refreshes, 0u);
  EXPECT_EQ(tagged.images_events, 1u);
  EXPECT_GE(lan.count(R"("auth": "ok")"), 1u);
  EXPECT_TRUE(fs::exists(image_alias_path(f.runtime(), by_tag)));
  const fs::path cert_dir = fs::path(certs) / lan_registry_address(tls_host, lan.port());
  EXPECT_TRUE(fs::exists(cert_dir / "client.key"));

  // Present now: returned as asked, nothing asked of any registry.
  const std::size_t before = lan.requests().size();
  Staged present = run(by_tag, lan_source("g-fresh"));
  ASSERT_TRUE(present.result.ok()) << present.result.error();
  EXPECT_EQ(*present.result, by_tag);
  EXPECT_EQ(lan.requests().size(), before);
  EXPECT_EQ(present.images_events, 0u);

  // A digest: tagged "gpuz-digest", found through its alias the next time.
  const std::string by_digest = "lan-only.test/team/pinned@" + digest;
  // Cleanup needs the tag that staging creates, as the digest reference asked for is not itself a
  // tag.
  added.push_back("lan-only.test/team/pinned:gpuz-digest");
  Staged pinned = run(by_digest, lan_source("g-fresh"));
  ASSERT_TRUE(pinned.result.ok()) << pinned.result.error();
  EXPECT_TRUE(has_tag("lan-only.test/team/pinned:gpuz-digest"));
  const std::size_t after_pin = lan.requests().size();
  Staged again = run(by_digest, lan_source("g-fresh"));
  ASSERT_TRUE(again.result.ok()) << again.result.error();
  EXPECT_EQ(*again.result, *pinned.result);
  EXPECT_EQ(lan.requests().size(), after_pin);

  // A stale grant: refused with 401, one refresh, one more pull that is accepted.
  const std::string refreshed = "lan-only.test/team/refreshed:1";
  added.push_back(refreshed);
  // The piece starts at the end of the manifest path, so it matches refusals for tag 1 and not
  // other requests. The check below is a lower bound because one pull may ask for the same
  // manifest more than once.
  const std::size_t refused_before = lan.count(R"(manifests/1", "auth": "refused")");
  Staged renewed = run(refreshed, lan_source("g-stale"));
  ASSERT_TRUE(renewed.result.ok()) << renewed.result.error();
  EXPECT_TRUE(renewed.result->starts_with("sha256:"));
  EXPECT_EQ(renewed.refreshes, 1u);
  EXPECT_GE(lan.count(R"(manifests/1", "auth": "refused")"), refused_before + 1);
  EXPECT_TRUE(has_tag(refreshed));

  // The LAN registry down, upstream up: R, the warning, no alias.
  const std::string upstream_image = up + "/team/upstream:1";
  added.push_back(upstream_image);
  {
    test::LogCapture logs;
    // Nothing listens on port 1, so the connection is refused at once and the LAN attempt fails
    // without a long wait.
    LanRegistrySource down{tls_host, 1, "g-fresh", "node-a"};
    Staged fallback = run(upstream_image, down);
    ASSERT_TRUE(fallback.result.ok()) << fallback.result.error();
    // An upstream pull returns the reference as asked, while a LAN pull returns the image id. The
    // value therefore shows which source served.
    EXPECT_EQ(*fallback.result, upstream_image);
    EXPECT_EQ(logs.count({"LAN image pull failed; falling back upstream"}), 1u);
    EXPECT_FALSE(fs::exists(image_alias_path(f.runtime(), upstream_image)));
    EXPECT_TRUE(has_tag(upstream_image));
  }

  // A repository of 126 bytes goes straight upstream.
  std::string long_repo = up + "/";
  long_repo += std::string(126 - long_repo.size(), 'r');
  ASSERT_EQ(normalize_repository(long_repo).size(), 126u);
  added.push_back(long_repo + ":1");
  const std::size_t lan_before_long = lan.requests().size();
  Staged long_one = run(long_repo + ":1", lan_source("g-fresh"));
  ASSERT_TRUE(long_one.result.ok()) << long_one.result.error();
  EXPECT_EQ(*long_one.result, long_repo + ":1");
  EXPECT_EQ(lan.requests().size(), lan_before_long);

  // Both down: every failure named, in order.
  const std::string nowhere = "127.0.0.1:1/team/none:1";
  Staged failed = run(nowhere, LanRegistrySource{tls_host, 1, "g", "node-a"});
  ASSERT_FALSE(failed.result.ok());
  const std::string& text = failed.result.error();
  // The text is checked only up to where the engine's own wording begins, since that part can
  // differ between engines.
  EXPECT_TRUE(text.starts_with("All engine image sources failed for " + nowhere + ": LAN registry: pull ")) << text;
  EXPECT_NE(text.find("; upstream registry: pull " + nowhere + ": "), std::string::npos) << text;
}
