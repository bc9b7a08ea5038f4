// The LAN registry against the test run's real containerd: the data gateway in a
// network namespace of the test's own reads the imported test image from
// containerd's namespace "moby", and skopeo and curl pull it the way another node
// would (its worker certificate and a registry grant).
#include "gateway.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/task_group.hpp"
#include "gateway/settings.hpp"
#include "registry/lan_switch.hpp"
#include "registry/image_reference.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/standins/file_peer.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"
#include "support/controller/test_controller.hpp"
#include "workloads/docker_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Fixed, so two gateways in one network namespace would collide. The constructor waits for exactly
// this value, and the image references and the engine's certificate folder name embed it.
constexpr std::uint16_t kRegistryGatewayPort = 18310;

// Binary mode leaves the bytes as given, which ingest relies on when it announces the string's
// size as the expected size. The temporary stream closes at the end of the statement, so a shell
// command started next sees the whole file.
void put_registry_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Returns the captured output and not the exit status, so a caller that needs the status or the
// error text asks for it in the command, as with "echo rc=$?" and "2>&1". The text goes through
// sh, so a write-out format such as '%{http_code}' has to be quoted.
std::string registry_sh(const std::string& command) {
  test::ProcessOptions o;
  // The command has to share this process's network namespace, because curl and skopeo reach the
  // gateway on its loopback address.
  o.own_netns = false;
  o.timeout_seconds = 300;
  auto r = test::run_process({"sh", "-c", command}, o);
  return r.out;
}

// Built on the first call and kept until the process ends, since RegistryGateway stores a
// reference to it. The peer certificate names peer-1, the same id registry_grant puts in
// destNodeId; a grant for one node is refused when another presents it.
const test::TestPki& registry_pki() {
  static test::TestPki p(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "server"}, {"issuer", "ca"}, {"sans", {"127.0.0.1", "localhost"}}, {"eku", "server"}},
      {{"name", "peer"}, {"issuer", "ca"}, {"sans", {"gpuz://worker/peer-1?v=1"}}, {"eku", "client"}},
  }));
  return p;
}

// Gives two lower-case digits per byte, so "ab" becomes "6162". Reading bytes as unsigned char
// makes 0xc3 the number 195, which prints as "c3".
std::string hex_name(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// The data gateway on its default image store (containerd) with the test PKI.
class RegistryGateway {
 public:
  // Order matters here: the identity folder is complete before the gateway starts on it, and the
  // constructor returns only after the wait for the port. The caller sets the containerd socket
  // variable and the registry switch before this, and keeps a PKI of its own alive longer than
  // this object.
  explicit RegistryGateway(const test::TestPki& pki = registry_pki()) : pki_(pki) {
    const auto dir = dir_.path / "identity";
    fs::create_directories(dir);
    // The worker_id is the sourceNodeId that registry_grant writes, so the two have to change
    // together.
    put_registry_file(dir / "identity.json",
                      R"({"worker_id":"node-gw","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
                      R"("spki_pin":"pin","controller_url":"wss://controller:8443/ws/worker"})");
    put_registry_file(dir / "key.pem", "-----BEGIN X-----\n-----END X-----\n");
    put_registry_file(dir / "cert.pem", "-----BEGIN X-----\n-----END X-----\n");
    put_registry_file(dir / "ca.pem", pki.at("ca").cert_pem);
    put_registry_file(dir / "data_gateway_key.pem", pki.at("server").key_pem);
    put_registry_file(dir / "data_gateway_cert.pem", pki.chain_pem({"server", "ca"}));
    // The grants are signed with "data-secret" without the newline, so they verify only if the
    // line end in this file does not count as part of the token.
    put_registry_file(dir / "data_token", "data-secret\n");
    DataGatewayOptions o;
    o.identity_dir = dir;
    o.manifest_path = dir_.path / "manifest.json";
    o.connections = connections_;
    o.port = [] { return kRegistryGatewayPort; };
    o.identity_poll = 100ms;
    o.restart_pause = 100ms;
    connections_->spawn("gateway", run_data_gateway(std::move(o)));
    // Bound within moments on a quiet machine; only a hang takes two minutes.
    test::wait_until([&] { return bound_gateway_port() == kRegistryGatewayPort; }, std::chrono::seconds(120));
    // A fatal assertion returns from the function, which a constructor does not allow, so a
    // gateway that did not bind is recorded here and the test goes on.
    EXPECT_EQ(bound_gateway_port(), kRegistryGatewayPort);
    // skopeo's certificate folder: the CA ("*.crt") and the client pair ("*.cert", "*.key").
    fs::create_directories(certs());
    fs::copy_file(pki.at("ca").cert_path, certs() / "ca.crt");
    fs::copy_file(pki.at("peer").cert_path, certs() / "client.cert");
    fs::copy_file(pki.at("peer").key_path, certs() / "client.key");
  }
  // Blocks until the task group has closed. The members are destroyed after this body, so the
  // identity folder still exists while the gateway winds down.
  ~RegistryGateway() { block_on(connections_->close()); }

  fs::path certs() const { return dir_.path / "certs"; }
  fs::path scratch() const { return dir_.path; }
  std::string base() const { return fmt::format("https://127.0.0.1:{}/v2/", kRegistryGatewayPort); }
  // Presents the peer's client certificate on each call but no grant; callers add "-u" themselves,
  // which lets a test ask without credentials. With "-s" and "-o /dev/null" the output is just the
  // write-out text, so results can be compared exactly with "404". The 120 seconds must exceed the
  // time the gateway takes to give up on a silent containerd.
  std::string curl(const std::string& args) const {
    const auto& pki = pki_;
    return registry_sh(fmt::format("curl -s -m 120 --cacert {} --cert {} --key {} {} 2>&1", pki.at("ca").cert_path,
                                   pki.at("peer").cert_path, pki.at("peer").key_path, args));
  }

 private:
  const test::TestPki& pki_;
  test::TempDir dir_;
  std::shared_ptr<TaskGroup> connections_ = std::make_shared<TaskGroup>();
};

// The expiry is in milliseconds, 3'600'000 being one hour from now. Source, destination and secret
// match the gateway's identity file, the client certificate and the data_token file; a mismatch in
// one of them would end in a 401.
std::string registry_grant() {
  nlohmann::json g = {{"sourceNodeId", "node-gw"}, {"destNodeId", "peer-1"}, {"kind", "registry"},
                      {"expiresAt", epoch_millis_now() + 3'600'000}};
  return test::python_data_token("data-secret", g.dump());
}

// Puts bytes into containerd's content store under their digest, kept from the
// garbage collector; the digest.
std::string ingest(const std::string& socket, const fs::path& scratch, const std::string& name,
                   const std::string& bytes) {
  const fs::path file = scratch / name;
  put_registry_file(file, bytes);
  // sha256sum prints the hash, the file name and a newline; cut and tr leave the bare hash,
  // because a newline inside the digest would split the ctr command below.
  const std::string digest = "sha256:" + registry_sh(fmt::format("sha256sum {} | cut -d' ' -f1 | tr -d '\\n'", file.string()));
  // The label runs only if the ingest succeeded. It makes the content a garbage collection root of
  // its own, which it needs because no image refers to these bytes.
  registry_sh(fmt::format("ctr --address {0} -n moby content ingest --expected-size {1} --expected-digest {2} {3} < {4} && "
                          "ctr --address {0} -n moby content label {2} containerd.io/gc.root=test",
                          socket, bytes.size(), digest, name, file.string()));
  return digest;
}

// GoogleTest skips DISABLED_ names in a normal run. LanRegistryContainerd.ServesInItsOwnNetwork
// starts this one inside a fresh namespace and finds it by the pattern
// "LanRegistryContainerdInside.DISABLED_*", so renaming it means changing that pattern too.
TEST(LanRegistryContainerdInside, DISABLED_PulledBySkopeoAndCurl) {
  GPUZ_REQUIRE_SERVICE(containerd, "containerd");
  const std::string socket = containerd.get("CONTAINERD_SOCKET");
  const std::string image = containerd.get("CONTAINERD_IMAGE");  // docker.io/acc/busy:1
  const std::string image_digest = containerd.get("CONTAINERD_IMAGE_DIGEST");
  ASSERT_FALSE(socket.empty() || image.empty() || image_digest.empty());
  test::EnvGuard env;
  env.set("GPUZ_CONTAINERD_SOCKET", socket);
  set_lan_registry_enabled(true);
  // Declared before the gateway, so on every return from the test the gateway is closed first and
  // the process-wide switch goes off after it.
  struct Off {
    ~Off() { set_lan_registry_enabled(false); }
  } off;
  RegistryGateway gw;
  const std::string grant = registry_grant();
  // Cuts at the last colon, which removes the tag and leaves an earlier host port alone.
  // "docker.io/acc/busy:1" gives "docker.io/acc/busy" and a repository beginning "gpuz/646f636b".
  // The tag "1" is written out in the requests below, so the test image has to carry it.
  const std::string repo = "gpuz/" + hex_name(image.substr(0, image.rfind(':')));
  const std::string creds = "-u registry:" + grant;

  // skopeo pulls by tag and by digest; every file it writes is the content containerd holds.
  for (const std::string& ref : {repo + ":1", repo + "@" + image_digest}) {
    // A reference contains slashes and colons, so its hash names the folder; the two pulls then do
    // not share an output directory.
    const fs::path out = gw.scratch() / ("pulled-" + std::to_string(std::hash<std::string>()(ref)));
    auto log = registry_sh(fmt::format("skopeo copy --quiet --src-cert-dir {} --src-creds registry:{} "
                                       "docker://127.0.0.1:{}/{} dir:{} 2>&1; echo rc=$?",
                                       gw.certs().string(), grant, kRegistryGatewayPort, ref, out.string()));
    ASSERT_NE(log.find("rc=0"), std::string::npos) << ref << "\n" << log;
    std::size_t blobs = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string file = entry.path().filename().string();
      // skopeo writes this marker for its own directory layout; containerd has no content to
      // compare it with.
      if (file == "version") continue;
      // The directory layout names blobs by their bare hex digest and the manifest
      // "manifest.json", so each file name is turned back into the digest containerd knows.
      const std::string digest = file == "manifest.json" ? image_digest : "sha256:" + file;
      const std::string held = gw.scratch() / "held";
      registry_sh(fmt::format("ctr --address {} -n moby content get {} > {}", socket, digest, held));
      EXPECT_EQ(read_file(entry.path()).value(), read_file(held).value()) << ref << " " << file;
      ++blobs;
    }
    EXPECT_GE(blobs, 3u) << ref;  // the manifest, the configuration and a layer
  }

  // HEAD of the manifest: its head, no body.
  auto head = gw.curl(creds + " -I " + gw.base() + repo + "/manifests/1");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("docker-content-digest: " + image_digest), std::string::npos) << head;
  // No credentials are sent, yet the answer is 405 and not 401: the method is judged before the
  // grant.
  EXPECT_EQ(gw.curl("-o /dev/null -w '%{http_code}' -X DELETE " + gw.base() + repo + "/manifests/1"), "405");
  auto challenge = gw.curl("-D - -o /dev/null " + gw.base());
  EXPECT_NE(challenge.find("HTTP/1.1 401"), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("www-authenticate: Basic realm=\"gpuz\""), std::string::npos) << challenge;

  // Manifests at and over the 4 MiB bound, with and without a declared type.
  const std::string docker_type = "application/vnd.docker.distribution.manifest.v2+json";
  const std::string declared = R"({"mediaType":")" + docker_type + "\"";
  // The closing brace takes one byte and the spaces fill the rest, so the total is exactly
  // 4194304. Spaces are JSON whitespace, so the document still parses and its declared type can be
  // read.
  const std::string at_bound = declared + std::string(4194304 - declared.size() - 1, ' ') + "}";
  const std::string over_bound = std::string(4194305, ' ');
  const std::string plain = R"({"schemaVersion":2,"mediaType":5})";
  const auto at = ingest(socket, gw.scratch(), "at", at_bound);
  const auto over = ingest(socket, gw.scratch(), "over", over_bound);
  const auto untyped = ingest(socket, gw.scratch(), "untyped", plain);
  auto served = gw.curl(creds + " -D - -o /dev/null -w 'size=%{size_download}' " + gw.base() + repo + "/manifests/" + at);
  // Matched as one run of text, so the order of these three headers is checked along with their
  // values.
  EXPECT_NE(served.find("content-type: " + docker_type + "\r\ncontent-length: 4194304\r\ndocker-content-digest: " + at),
            std::string::npos)
      << served;
  EXPECT_NE(served.find("size=4194304"), std::string::npos) << served;
  EXPECT_EQ(gw.curl(creds + " -o /dev/null -w '%{http_code}' " + gw.base() + repo + "/manifests/" + over), "404");
  auto untyped_head = gw.curl(creds + " -I " + gw.base() + repo + "/manifests/" + untyped);
  EXPECT_NE(untyped_head.find("content-type: application/vnd.oci.image.manifest.v1+json"), std::string::npos)
      << untyped_head;
  // A blob under any name, and a blob containerd does not hold.
  auto blob = gw.curl(creds + " -D - -o /dev/null -w 'size=%{size_download}' " + gw.base() + "gpuz/6162/blobs/" + over);
  EXPECT_NE(blob.find("content-length: 4194305\r\ncontent-type: application/octet-stream\r\n"), std::string::npos)
      << blob;
  EXPECT_NE(blob.find("size=4194305"), std::string::npos) << blob;
  EXPECT_EQ(gw.curl(creds + " -o /dev/null -w '%{http_code}' " + gw.base() + "gpuz/6162/blobs/sha256:" +
                    std::string(64, '0')),
            "404");
  // A blob read as several ranges, more than are requested at once and the last one
  // short: every byte arrives once and in its place.
  std::string patterned(4 * 4194304 * 2 + 12345, '\0');
  // The pattern makes misplaced bytes visible. Positions 4 MiB apart always differ, because
  // 4194304 % 251 is 94, while the block term alone would repeat there: 1024 * 31 is a multiple of
  // 256.
  for (std::size_t i = 0; i < patterned.size(); ++i)
    patterned[i] = static_cast<char>((i / 4096) * 31 + i % 251);
  const auto large = ingest(socket, gw.scratch(), "large", patterned);
  const fs::path large_out = gw.scratch() / "large-pulled";
  auto large_pull = gw.curl(creds + " -o " + large_out.string() + " -w 'code=%{http_code}' " + gw.base() +
                            "gpuz/6162/blobs/" + large);
  EXPECT_EQ(large_pull, "code=200");
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two strings of
  // over 32 MiB.
  EXPECT_TRUE(read_file(large_out).value() == patterned) << "the pulled blob differs from the stored one";

  // A containerd that accepts and never answers: the request ends 404 once the
  // client's limits pass, and the next one is served when it answers again.
  const int pid = std::stoi(containerd.get("CONTAINERD_PID"));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Wakes containerd on an early return too, and before the gateway closes, since it is destroyed
  // first. A second SIGCONT to a running process changes nothing.
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  EXPECT_EQ(gw.curl(creds + " -o /dev/null -w '%{http_code}' " + gw.base() + repo + "/manifests/1"), "404");
  EXPECT_EQ(gw.curl(creds + " -o /dev/null -w '%{http_code}' " + gw.base()), "200");  // no containerd needed
  ::kill(pid, SIGCONT);
  EXPECT_EQ(gw.curl(creds + " -o /dev/null -w '%{http_code}' " + gw.base() + repo + "/manifests/1"), "200");
}

// The test run's engine pulls the image by digest from a gateway in its own
// namespace, on the address it treats as a secure registry host, with this node's
// certificate in its certs.d and the grant as password.
TEST(LanRegistryDockerdInside, DISABLED_EnginePullsByDigest) {
  GPUZ_REQUIRE_ENGINE(engine);
  GPUZ_REQUIRE_SERVICE(containerd, "containerd");
  const std::string tls_host = engine_service.get("DOCKERD_TLS_ADDRESS");
  const std::string certs_d = engine_service.get("DOCKERD_CERTS_DIR");
  const std::string image = containerd.get("CONTAINERD_IMAGE");
  const std::string image_digest = containerd.get("CONTAINERD_IMAGE_DIGEST");
  ASSERT_FALSE(tls_host.empty() || certs_d.empty() || image.empty() || image_digest.empty());
  test::EnvGuard env;
  env.set("GPUZ_CONTAINERD_SOCKET", containerd.get("CONTAINERD_SOCKET"));
  set_lan_registry_enabled(true);
  struct Off {
    ~Off() { set_lan_registry_enabled(false); }
  } off;
  // The engine connects to tls_host, which the shared PKI's server certificate does not name, so
  // this test issues its own. It is declared before gw because gw keeps a reference to it.
  test::TestPki pki(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "server"}, {"issuer", "ca"}, {"sans", {tls_host}}, {"eku", "server"}},
      {{"name", "peer"}, {"issuer", "ca"}, {"sans", {"gpuz://worker/peer-1?v=1"}}, {"eku", "client"}},
  }));
  RegistryGateway gw(pki);
  // Docker looks up certificates by a folder named host:port, so this name has to equal the host
  // part of the reference below.
  const fs::path host_certs = fs::path(certs_d) / fmt::format("{}:{}", tls_host, kRegistryGatewayPort);
  fs::create_directories(host_certs);
  // The folder belongs to the engine and outlives the test, so it is removed again. The error_code
  // overload keeps the destructor from throwing.
  struct Certs {
    fs::path dir;
    ~Certs() { std::error_code ec; fs::remove_all(dir, ec); }
  } certs{host_certs};
  fs::copy_file(pki.at("ca").cert_path, host_certs / "ca.crt");
  fs::copy_file(pki.at("peer").cert_path, host_certs / "client.cert");
  fs::copy_file(pki.at("peer").key_path, host_certs / "client.key");

  const std::string reference = fmt::format("{}:{}/gpuz/{}@{}", tls_host, kRegistryGatewayPort,
                                            hex_name(image.substr(0, image.rfind(':'))), image_digest);
  auto docker = test::engine_client(engine);
  // Set up before the pull, so an image is also removed when a later assertion ends the test. The
  // result is dropped because there may be nothing to remove.
  struct Cleanup {
    std::shared_ptr<const DockerClient> docker;
    std::string reference;
    ~Cleanup() { (void)block_on(docker->remove_image(reference)); }
  } cleanup{docker, reference};
  const auto options = pull_options_for_reference(reference);
  auto stream = block_on(docker->pull_image(options.from_image, options.tag,
                                            registry_auth_header("registry", registry_grant())));
  ASSERT_TRUE(stream) << stream.error();
  std::string last;
  // An empty item marks the end of the stream. The bound stops an endless series of progress
  // items, and the last one is kept for the failure message.
  for (int i = 0; i < 10000; ++i) {
    auto item = block_on(next_pull_progress(**stream));
    ASSERT_TRUE(item) << item.error();
    if (!*item) break;
    last = (*item)->dump();
  }
  // A pull can start well and still fail within its progress stream, so success is judged by
  // whether the engine knows the image afterwards.
  auto inspected = block_on(docker->inspect_image(reference));
  ASSERT_TRUE(inspected) << inspected.error() << "\n" << last;
}

TEST(LanRegistryDockerd, PullsFromAGatewayInItsNamespace) {
  GPUZ_REQUIRE_ENGINE(engine);
  // The inner test runs in the engine's namespace, so the gateway it starts listens where the
  // engine can reach it.
  test::expect_disabled_tests_pass_in_netns(engine.netns, "LanRegistryDockerdInside.DISABLED_*");
}

TEST(LanRegistryContainerd, ServesInItsOwnNetwork) {
  test::TestNetns ns("lanreg");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "LanRegistryContainerdInside.DISABLED_*");
}

}  // namespace
}  // namespace gpuz::gateway
