// The data gateway driven from outside: openssl s_client and curl against the real
// listener, the stand-in engine behind it, in a network namespace of the test's own.
#include "gateway.hpp"

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "gateway/registry_v2.hpp"
#include "gateway/settings.hpp"
#include "support/file_peer.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/scoped.hpp"
#include "support/test_controller.hpp"
#include "traffic/drain.hpp"
#include "traffic/gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint16_t kGatewayPort = 18300;

void put_gateway_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

template <class F>
bool gateway_eventually(F f, int tries = 300) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::string gateway_sh(const std::string& command) {
  test::ProcessOptions o;
  o.own_netns = false;
  o.timeout_seconds = 120;
  return test::run_process({"sh", "-c", command}, o).out;
}

const test::TestPki& gateway_pki() {
  static test::TestPki p(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "server"}, {"issuer", "ca"}, {"sans", {"127.0.0.1", "localhost"}}, {"eku", "server"}},
      {{"name", "peer"}, {"issuer", "ca"}, {"sans", {"gpuz://worker/peer-1?v=1"}}, {"eku", "client"}},
      {{"name", "controller"}, {"issuer", "ca"}, {"eku", "client"}},
      {{"name", "other"}, {"ca", true}},
      {{"name", "stranger"}, {"issuer", "other"}, {"sans", {"gpuz://worker/peer-1?v=1"}}, {"eku", "client"}},
  }));
  return p;
}

// The stand-in engine on a port of its own.
class RelayEngine {
 public:
  RelayEngine() : daemon_({test::fake_engine_bin(), "--port", "0", "--metrics", "/proc/gpuz-no-metrics"}, options()) {
    port_ = test::fake_engine_port(daemon_);
    EXPECT_NE(port_, 0) << "the fake engine did not report its port: " << daemon_.err();
  }
  std::uint16_t port() const { return port_; }

 private:
  static test::ProcessOptions options() {
    test::ProcessOptions o;
    o.own_netns = false;
    return o;
  }
  test::Daemon daemon_;
  std::uint16_t port_ = 0;
};

// The gateway runs with its own limits, except for the one a row waits to see
// pass, shortened there. A limit shortened for every row would cut off the clients
// of the others too: a 64 MiB upload that a loaded machine holds back for a second
// would lose its connection to a one-second stall limit before it read its answer.
TlsServeLimits short_handshake_limit() {
  TlsServeLimits l;
  l.tls_handshake_timeout = 1s;
  return l;
}

TlsServeLimits short_stall_limit() {
  TlsServeLimits l;
  l.stall_limit = 1s;
  return l;
}

class TlsGateway {
 public:
  explicit TlsGateway(std::uint16_t engine_port, std::shared_ptr<const RegistryStore> registry = {},
                      TlsServeLimits limits = {})
      : engine_port_(engine_port) {
    const auto& pki = gateway_pki();
    const auto dir = identity();
    fs::create_directories(dir);
    put_gateway_file(dir / "identity.json",
        R"({"worker_id":"node-gw","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
        R"("spki_pin":"pin","controller_url":"wss://controller:8443/ws/worker"})");
    put_gateway_file(dir / "key.pem", "-----BEGIN X-----\n-----END X-----\n");
    put_gateway_file(dir / "cert.pem", "-----BEGIN X-----\n-----END X-----\n");
    put_gateway_file(dir / "ca.pem", pki.at("ca").cert_pem);
    put_gateway_file(dir / "data_gateway_key.pem", pki.at("server").key_pem);
    put_gateway_file(dir / "data_gateway_cert.pem", pki.chain_pem({"server", "ca"}));
    put_gateway_file(dir / "data_token", "data-secret\n");
    put_gateway_file(dir / "metrics_scrape_token", "scrape-secret\n");
    DataGatewayOptions o;
    o.identity_dir = dir;
    o.manifest_path = dir_.path / "manifest.json";
    o.connections = connections_;
    o.port = [] { return kGatewayPort; };
    o.identity_poll = 100ms;
    o.restart_pause = 100ms;
    o.credentials_wake = &wake;
    o.limits = limits;
    o.engine_route = [p = engine_port_](std::uint16_t port) -> std::optional<EngineRoute> {
      if (port != p) return std::nullopt;
      return EngineRoute{"w1", "127.0.0.1"};
    };
    o.registry_store = std::move(registry);
    connections_->spawn("gateway", run_data_gateway(std::move(o)));
    EXPECT_TRUE(gateway_eventually([] { return bound_gateway_port() == kGatewayPort; }));
  }
  ~TlsGateway() { block_on(connections_->close()); }

  fs::path identity() const { return dir_.path / "identity"; }
  std::string url(const std::string& rest) const {
    return fmt::format("https://127.0.0.1:{}/engine/{}{}", kGatewayPort, engine_port_, rest);
  }
  // curl with the test CA; "%{http_code}" last on the output line.
  std::string curl(const std::string& args) const {
    return gateway_sh(fmt::format("curl -s --cacert {} {} 2>&1", gateway_pki().at("ca").cert_path, args));
  }
  std::string status(const std::string& args) const { return curl("-o /dev/null -w '%{http_code}' " + args); }
  std::string s_client(const std::string& args) const {
    return gateway_sh(fmt::format("echo | timeout 20 openssl s_client -connect 127.0.0.1:{} -CAfile {} {} 2>&1", kGatewayPort,
                          gateway_pki().at("ca").cert_path, args));
  }

  Signal wake;

 private:
  test::TempDir dir_;
  std::uint16_t engine_port_;
  std::shared_ptr<TaskGroup> connections_ = std::make_shared<TaskGroup>();
};

const std::string kRelayAuth = "-H 'Authorization: Bearer data-secret'";

// curl's own exit status for a request through the gateway.
std::string gw_shell_status(const TlsGateway&, const std::string& args) {
  return gateway_sh(fmt::format("curl -s --cacert {} {} >/dev/null 2>&1; printf %s $?", gateway_pki().at("ca").cert_path,
                                args));
}

TEST(DataGatewayInside, DISABLED_TlsHandshakes) {
  RelayEngine engine;
  TlsGateway gw(engine.port(), {}, short_handshake_limit());
  const auto& pki = gateway_pki();
  // No client certificate: served.
  auto plain = gw.s_client("-alpn h2,http/1.1");
  EXPECT_NE(plain.find("ALPN protocol: http/1.1"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Verify return code: 0 (ok)"), std::string::npos) << plain;
  // A worker's certificate: served; a certificate of another CA: refused.
  auto peer = gw.s_client(fmt::format("-cert {} -key {}", pki.at("peer").cert_path, pki.at("peer").key_path));
  EXPECT_NE(peer.find("Verify return code: 0 (ok)"), std::string::npos) << peer;
  EXPECT_EQ(peer.find("alert"), std::string::npos) << peer;
  // A client that offers its last session again, as a reverse proxy does by
  // default, gets a full handshake, never an alert.
  const std::string session = test::make_temp_dir() + "/session.pem";
  auto first = gw.s_client("-tls1_2 -sess_out " + session);
  EXPECT_NE(first.find("Verify return code: 0 (ok)"), std::string::npos) << first;
  if (std::filesystem::exists(session)) {  // nothing to offer when the server kept no session
    auto again = gw.s_client("-tls1_2 -sess_in " + session);
    EXPECT_NE(again.find("Verify return code: 0 (ok)"), std::string::npos) << again;
    EXPECT_EQ(again.find("alert"), std::string::npos) << again;
  }
  std::filesystem::remove_all(std::filesystem::path(session).parent_path());
  test::LogCapture logs("debug");
  auto stranger = gw.s_client(fmt::format("-tls1_2 -cert {} -key {}", pki.at("stranger").cert_path,
                                          pki.at("stranger").key_path));
  EXPECT_NE(stranger.find("alert"), std::string::npos) << stranger;
  EXPECT_TRUE(gateway_eventually([&] { return logs.count({"data-gateway TLS handshake failed"}) >= 1; })) << logs.text();
  // Only TLS 1.2 and 1.3.
  auto old = gw.s_client("-tls1_1");
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
  EXPECT_EQ(gw.status(kRelayAuth + " --tlsv1.2 --tls-max 1.2 " + gw.url("/v1/models")), "200");
  EXPECT_EQ(gw.status(kRelayAuth + " --tlsv1.3 " + gw.url("/v1/models")), "200");
  // A client that says nothing is closed once the (here shortened) handshake limit passes.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kGatewayPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  EXPECT_EQ(::recv(s, &byte, 1, 0), 0);  // closed, not timed out (-1)
  ::close(s);
  EXPECT_TRUE(gateway_eventually([&] { return logs.count({"data-gateway TLS handshake timed out"}) >= 1; }));
}

TEST(DataGatewayInside, DISABLED_RelaysToTheEngine) {
  RelayEngine engine;
  TlsGateway gw(engine.port());
  // The request as the engine got it.
  auto echo = gw.curl(kRelayAuth + " -X PATCH -H 'Connection: X-Trace' -H 'X-Trace: 1' -H 'X-Keep: a' -H 'X-Keep: b'"
                              " -H 'Accept-Encoding: gzip' -H 'Expect: 100-continue' --data-binary 'abcd' " +
                      gw.url("/echo?q=1"));
  EXPECT_NE(echo.find("method PATCH\ntarget /echo?q=1\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("header X-Keep: a\nheader X-Keep: b\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("body 4\n"), std::string::npos) << echo;
  for (const char* gone : {"X-Trace", "Authorization", "authorization", "Expect", "Accept-Encoding", "gzip",
                           "User-Agent: gpu"})
    EXPECT_EQ(echo.find(gone), std::string::npos) << gone << "\n" << echo;
  EXPECT_EQ(gw.curl(kRelayAuth + " " + gw.url("/v1/models")),
            R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})");
  // A chunked request body of unknown length.
  auto chunked = gw.curl(kRelayAuth + " -H 'Transfer-Encoding: chunked' --data-binary @/etc/hostname " + gw.url("/echo"));
  EXPECT_NE(chunked.find(fmt::format("body {}\n", fs::file_size("/etc/hostname"))), std::string::npos) << chunked;
  // A streamed answer: chunked, the engine's headers, no trailers.
  auto raw = gw.curl(kRelayAuth + " --raw -D - " + gw.url("/stream?n=3"));
  EXPECT_NE(raw.find("transfer-encoding: chunked"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Engine: fake"), std::string::npos) << raw;
  EXPECT_NE(raw.find("piece 0\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("piece 2\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("x-trailer"), std::string::npos) << raw;
  // The engine's own statuses, and what the relay itself answers.
  EXPECT_EQ(gw.status(kRelayAuth + " " + gw.url("/nothing")), "404");
  EXPECT_EQ(gw.status(kRelayAuth + " " + gw.url("/close")), "502");
  EXPECT_EQ(gw.status(gw.url("/v1/models")), "401");
  EXPECT_EQ(gw.status("-H 'Authorization: Bearer scrape-secret' " + gw.url("/metrics")), "404");  // the engine's 404
  EXPECT_EQ(gw.status("-H 'Authorization: Bearer scrape-secret' " + gw.url("/v1/models")), "401");
  EXPECT_EQ(gw.status(kRelayAuth + fmt::format(" https://127.0.0.1:{}/files/models/x", kGatewayPort)), "404");
  // Two requests on one connection.
  EXPECT_EQ(gw.status(kRelayAuth + " " + gw.url("/v1/models") + " -o /dev/null " + gw.url("/v1/models")), "200200");
}

TEST(DataGatewayInside, DISABLED_BodyCapAndStreamCounts) {
  RelayEngine engine;
  TlsGateway gw(engine.port());
  test::TempDir files;
  const auto exact = (files.path / "exact").string();
  const auto over = (files.path / "over").string();
  gateway_sh(fmt::format("head -c 67108864 /dev/zero > {} && head -c 67108865 /dev/zero > {}", exact, over));
  auto relayed = gw.curl(kRelayAuth + " --data-binary @" + exact + " " + gw.url("/echo"));
  EXPECT_NE(relayed.find("body 67108864\n"), std::string::npos) << relayed.substr(0, 400);
  EXPECT_EQ(gw.status(kRelayAuth + " --data-binary @" + over + " " + gw.url("/echo")), "413");
  EXPECT_EQ(gw.status(kRelayAuth + " -H 'Transfer-Encoding: chunked' --data-binary @" + over + " " + gw.url("/echo")),
            "413");
  // A client held back for a moment in the middle of its body, as a loaded machine
  // does, is answered all the same.
  EXPECT_EQ(gateway_sh(fmt::format("( head -c 1048576 /dev/zero; sleep 2; head -c 66060289 /dev/zero ) | curl -s "
                                   "--cacert {} -o /dev/null -w '%{{http_code}}' {} -H 'Transfer-Encoding: chunked' "
                                   "-X POST -T - {}",
                                   gateway_pki().at("ca").cert_path, kRelayAuth, gw.url("/echo"))),
            "413");

  // Draining: only routable, authorized engine requests are refused.
  traffic::stop_gateway_intake();
  EXPECT_EQ(gw.status(kRelayAuth + " " + gw.url("/v1/models")), "503");
  EXPECT_EQ(gw.status(kRelayAuth + fmt::format(" https://127.0.0.1:{}/engine/1/x", kGatewayPort)), "404");
  EXPECT_EQ(gw.status("-H 'Authorization: Bearer wrong' " + gw.url("/v1/models")), "401");
  traffic::resume_gateway_intake();

  // A client killed in the middle of a streamed answer gives both streams back.
  // Before that, the pieces the engine sent reach the client while the rest is
  // still to come: nothing already received waits for what follows.
  const auto drain_before = traffic::active_gateway_streams();
  const auto inference_before = traffic::inference_traffic_gate().active_streams();
  const auto pid_file = (files.path / "curl.pid").string();
  const auto streamed = files.path / "streamed";
  gateway_sh(fmt::format("curl -s -N -k {} -o {} '{}' >/dev/null 2>&1 & echo $! > {}", kRelayAuth,
                         streamed.string(), gw.url("/stream?n=100000&ms=20"), pid_file));
  ASSERT_TRUE(gateway_eventually([&] { return traffic::active_gateway_streams() == drain_before + 1; }));
  EXPECT_EQ(traffic::inference_traffic_gate().active_streams(), inference_before + 1);
  EXPECT_TRUE(gateway_eventually([&] { return gateway_sh("cat " + streamed.string()).starts_with("piece 0\npiece 1\n"); }));
  EXPECT_EQ(traffic::active_gateway_streams(), drain_before + 1);
  ::kill(std::stoi(gateway_sh("cat " + pid_file)), SIGKILL);
  EXPECT_TRUE(gateway_eventually([&] { return traffic::active_gateway_streams() == drain_before; }));
  EXPECT_EQ(traffic::inference_traffic_gate().active_streams(), inference_before);
}

// A client that stops reading loses its connection once writes stall for the
// (here shortened) limit, and with it the streams it held.
TEST(DataGatewayInside, DISABLED_AClientThatStopsReadingLosesItsStreams) {
  RelayEngine engine;
  TlsGateway gw(engine.port(), {}, short_stall_limit());
  test::TempDir files;
  const auto pid_file = (files.path / "curl.pid").string();
  const auto drain_before = traffic::active_gateway_streams();
  gateway_sh(fmt::format("curl -s -k {} -o /dev/null '{}' >/dev/null 2>&1 & echo $! > {}", kRelayAuth,
                 gw.url("/stream?n=100000000&ms=0"), pid_file));
  const int stopped = std::stoi(gateway_sh("cat " + pid_file));
  ASSERT_TRUE(gateway_eventually([&] { return traffic::active_gateway_streams() == drain_before + 1; }));
  ::kill(stopped, SIGSTOP);
  // The socket buffers on both sides fill first; on a loaded machine that takes a while.
  EXPECT_TRUE(gateway_eventually([&] { return traffic::active_gateway_streams() == drain_before; }, 2400));
  ::kill(stopped, SIGKILL);
  ::kill(stopped, SIGCONT);
}

TEST(DataGatewayInside, DISABLED_TokenRotationAndRestart) {
  RelayEngine engine;
  TlsGateway gw(engine.port());
  EXPECT_EQ(gw.status(kRelayAuth + " " + gw.url("/v1/models")), "200");
  put_gateway_file(gw.identity() / "data_token", "data-secret-2\n");
  gw.wake.raise();
  EXPECT_TRUE(gateway_eventually([&] { return gw.status(kRelayAuth + " " + gw.url("/v1/models")) == "401"; }));
  EXPECT_EQ(gw.status("-H 'Authorization: Bearer data-secret-2' " + gw.url("/v1/models")), "200");
}

// Bytes that differ from one position to the next, so that a piece or a TLS
// record sent twice, left out or out of order shows in what the client receives.
std::string patterned_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 16381) % 251);
  return out;
}

// An image store of fixed contents: a 4 MiB manifest and one a byte larger, a
// blob, and a blob whose read fails after its first piece.
std::shared_ptr<const RegistryStore> scripted_registry_store() {
  const std::string ok = "sha256:" + std::string(64, 'a');
  const std::string over = "sha256:" + std::string(64, 'b');
  const std::string blob = "sha256:" + std::string(64, 'c');
  const std::string broken = "sha256:" + std::string(64, 'd');
  auto contents = std::make_shared<std::map<std::string, std::string>>(std::map<std::string, std::string>{
      {ok, R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json")" + std::string(4194304 - 68, ' ') + "}"},
      {over, std::string(4194305, ' ')},
      {blob, patterned_bytes(5 * 1048576 + 3)},
      {broken, std::string(3 * 1048576, 'y')},
  });
  auto pieces = [contents, broken](const std::string& digest) -> StorePieces {
    auto offset = std::make_shared<std::size_t>(0);
    return [contents, broken, digest, offset]() -> awaitable<StorePiece> {
      const std::string& bytes = contents->at(digest);
      if (digest == broken && *offset > 0) co_return StorePiece{StorePiece::Kind::Status, {}, "DATA_LOSS: gone"};
      if (*offset >= bytes.size()) co_return StorePiece{StorePiece::Kind::End, {}, {}};
      auto piece = bytes.substr(*offset, 1048576);
      *offset += piece.size();
      co_return StorePiece{StorePiece::Kind::Data, std::move(piece), {}};
    };
  };
  auto s = std::make_shared<RegistryStore>();
  s->enabled = [] { return true; };
  s->image_target = [ok, over](std::string name) -> awaitable<std::optional<std::string>> {
    if (name == "ab:exact") co_return ok;
    if (name == "ab:over") co_return over;
    co_return std::nullopt;
  };
  s->read_content = [contents, pieces](std::string digest) -> awaitable<std::optional<StorePieces>> {
    if (!contents->contains(digest)) co_return std::nullopt;
    co_return pieces(digest);
  };
  s->open_blob = [contents, pieces](std::string digest) -> awaitable<std::optional<StoreBlob>> {
    if (!contents->contains(digest)) co_return std::nullopt;
    co_return StoreBlob{static_cast<std::int64_t>(contents->at(digest).size()), pieces(digest)};
  };
  return s;
}

TEST(DataGatewayInside, DISABLED_LanRegistryOverTls) {
  RelayEngine engine;
  TlsGateway gw(engine.port(), scripted_registry_store());
  const auto& pki = gateway_pki();
  nlohmann::json g = {{"sourceNodeId", "node-gw"}, {"destNodeId", "peer-1"}, {"kind", "registry"},
                      {"expiresAt", epoch_millis_now() + 3'600'000}};
  const std::string grant = test::python_data_token("data-secret", g.dump());
  const std::string peer = fmt::format("--cert {} --key {}", pki.at("peer").cert_path, pki.at("peer").key_path);
  const std::string creds = peer + " -u registry:" + grant;
  const std::string base = fmt::format("https://127.0.0.1:{}/v2/", kGatewayPort);

  // The usual first request: no credentials, the challenge.
  auto challenge = gw.curl("-D - -o /dev/null " + base);
  EXPECT_NE(challenge.find("HTTP/1.1 401"), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("www-authenticate: Basic realm=\"gpuz\""), std::string::npos) << challenge;
  EXPECT_EQ(gw.status("-X PUT " + base), "405");
  EXPECT_EQ(gw.status("-u registry:" + grant + " " + base), "401");  // no client certificate
  auto version = gw.curl(creds + " -D - " + base);
  EXPECT_NE(version.find("HTTP/1.1 200"), std::string::npos) << version;
  EXPECT_NE(version.find("docker-distribution-api-version: registry/2.0"), std::string::npos) << version;

  // Manifests: exactly 4 MiB is served, with its declared type; a byte more is not.
  auto exact = gw.curl(creds + " -D - -o /dev/null " + base + "gpuz/6162/manifests/exact");
  EXPECT_NE(exact.find("content-type: application/vnd.docker.distribution.manifest.v2+json\r\n"
                       "content-length: 4194304\r\ndocker-content-digest: sha256:aaaa"),
            std::string::npos)
      << exact;
  EXPECT_EQ(gw.curl(creds + " -o /dev/null -w '%{size_download}' " + base + "gpuz/6162/manifests/exact"), "4194304");
  EXPECT_EQ(gw.status(creds + " " + base + "gpuz/6162/manifests/over"), "404");
  // HEAD: the whole length, no body; the connection carries the next request.
  auto head = gw.curl(creds + " -I -w '[%{http_code} %{num_connects}]' " + base + "gpuz/6162/manifests/exact " + base);
  EXPECT_NE(head.find("content-length: 4194304\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n\r\n[200 1]"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n\r\n[200 0]"), std::string::npos) << head;

  // A blob streams whole, and the connection then serves another request.
  const std::string blob = base + "gpuz/6162/blobs/sha256:" + std::string(64, 'c');
  EXPECT_EQ(gw.curl(creds + " -o /dev/null -w '%{http_code} %{size_download} %{num_connects}\\n' " + blob + " -o /dev/null " + blob),
            "200 5242883 1\n200 5242883 0\n");
  // Its bytes arrive as the store gave them, after a small answer on the same
  // connection (the version check) went out first.
  test::TempDir received;
  const auto copy = (received.path / "blob").string();
  EXPECT_EQ(gw.curl(creds + " -w '%{http_code} %{num_connects}\\n' -o /dev/null " + base + " -o " + copy + " " + blob),
            "200 1\n200 0\n");
  std::ifstream in(copy, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == patterned_bytes(5 * 1048576 + 3)) << "received " << got.size() << " bytes that differ from the blob";
  // A read that fails midway cuts the answer short: curl sees fewer bytes than announced.
  const std::string broken = base + "gpuz/6162/blobs/sha256:" + std::string(64, 'd');
  auto cut = gw_shell_status(gw, creds + " -o /dev/null " + broken);
  EXPECT_EQ(cut, "18") << "curl exit status";
  EXPECT_EQ(gw.status(creds + " " + base + "gpuz/6162/blobs/sha256:" + std::string(64, 'e')), "404");
  // The engine relay is not touched by registry traffic.
  EXPECT_EQ(gw.status(kRelayAuth + " " + gw.url("/v1/models")), "200");
}

TEST(DataGateway, ServesInItsOwnNetwork) {
  test::TestNetns ns("dgw");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "DataGatewayInside.DISABLED_*", 400);
}

TEST(DataGateway, OffMeansNoListener) {
  test::EnvGuard env;
  env.set("GPUZ_DATA_GATEWAY", "oFf");
  test::LogCapture logs;
  DataGatewayOptions o;
  o.identity_dir = "/nonexistent";
  block_on(run_data_gateway(std::move(o)));
  EXPECT_EQ(logs.count({"data gateway disabled (GPUZ_DATA_GATEWAY=off)"}), 1u);
  EXPECT_EQ(bound_gateway_port(), 0u);
}

}  // namespace
}  // namespace gpuz::gateway
