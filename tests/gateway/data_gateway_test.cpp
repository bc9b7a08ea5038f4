// The data gateway driven from outside: openssl s_client and curl against the real
// listener, the stand-in engine behind it, in a network namespace of the test's own.
#include "gateway.hpp"

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/text/ascii.hpp"
#include "gateway/registry_v2.hpp"
#include "gateway/serve.hpp"
#include "gateway/settings.hpp"
#include "modules/model_transfer.hpp"
#include "support/standins/file_peer.hpp"
#include "support/standins/tls_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"
#include "traffic/drain.hpp"
#include "traffic/gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its header is not installed
// with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint16_t kGatewayPort = 18300;

void put_gateway_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Whether `f` came true, looked at every 50 ms up to a minute by default: a limit
// only a hang reaches, even on a loaded machine.
template <class F>
bool gateway_eventually(F f, int tries = 1200) {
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
  // `other_engines` are routed beside `engine_port`.
  explicit TlsGateway(std::uint16_t engine_port, std::shared_ptr<const RegistryStore> registry = {},
                      TlsServeLimits limits = {}, std::shared_ptr<BodyBudget> body_budget = {},
                      std::vector<std::uint16_t> other_engines = {})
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
    other_engines.push_back(engine_port_);
    o.engine_route = [routed = std::move(other_engines)](std::uint16_t port) -> std::optional<EngineRoute> {
      if (std::find(routed.begin(), routed.end(), port) == routed.end()) return std::nullopt;
      return EngineRoute{"w1", "127.0.0.1"};
    };
    o.registry_store = std::move(registry);
    o.body_budget = std::move(body_budget);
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
  // TLS 1.2 clients get every answer whole: curl, and s_client reading on after
  // its input ended.
  const auto streamed = gw.curl(kRelayAuth + " --tlsv1.2 --tls-max 1.2 " + gw.url("/stream?n=2000"));
  EXPECT_TRUE(streamed.starts_with("piece 0\n") && streamed.ends_with("piece 1999\n")) << streamed.substr(0, 300);
  const auto read_on = gateway_sh(fmt::format(
      "printf 'GET /engine/{}/stream?n=2000 HTTP/1.1\\r\\nHost: a\\r\\nAuthorization: Bearer data-secret\\r\\n"
      "Connection: close\\r\\n\\r\\n' | timeout 60 openssl s_client -connect 127.0.0.1:{} -CAfile {} -tls1_2 -quiet 2>&1",
      engine.port(), kGatewayPort, gateway_pki().at("ca").cert_path));
  EXPECT_NE(read_on.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << read_on.substr(0, 300);
  EXPECT_NE(read_on.find("piece 1999\n\r\n0\r\n\r\n"), std::string::npos) << read_on.substr(0, 300);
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
  // The relay takes its drain stream and then its inference stream, one step apart
  // on the gateway's thread: wait for both.
  ASSERT_TRUE(gateway_eventually([&] {
    return traffic::active_gateway_streams() == drain_before + 1 &&
           traffic::inference_traffic_gate().active_streams() == inference_before + 1;
  }));
  EXPECT_TRUE(gateway_eventually([&] { return gateway_sh("cat " + streamed.string()).starts_with("piece 0\npiece 1\n"); }));
  EXPECT_EQ(traffic::inference_traffic_gate().active_streams(), inference_before + 1);
  EXPECT_EQ(traffic::active_gateway_streams(), drain_before + 1);
  ::kill(std::stoi(gateway_sh("cat " + pid_file)), SIGKILL);
  EXPECT_TRUE(gateway_eventually([&] {
    return traffic::active_gateway_streams() == drain_before &&
           traffic::inference_traffic_gate().active_streams() == inference_before;
  }));
}

// Small TCP buffers while it stands, in the test's own network namespace only
// (these settings belong to the namespace): a stopped client's connection then
// stalls once a few KiB wait, not the megabytes loopback buffers by default, which
// the engine's small pieces take minutes to fill on a loaded machine.
class SmallTcpBuffers {
 public:
  SmallTcpBuffers() {
    struct stat own {}, first {};
    if (::stat("/proc/self/ns/net", &own) != 0 || ::stat("/proc/1/ns/net", &first) != 0) return;
    if (own.st_ino == first.st_ino && own.st_dev == first.st_dev) return;  // the host's own: left alone
    for (const char* key : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
      std::ifstream in(key);
      std::string was;
      std::getline(in, was);
      if (was.empty()) continue;
      kept_.emplace_back(key, was);
      put_gateway_file(key, "4096 16384 65536\n");
    }
  }
  ~SmallTcpBuffers() {
    for (const auto& [key, was] : kept_) put_gateway_file(key, was + "\n");
  }
  SmallTcpBuffers(const SmallTcpBuffers&) = delete;
  SmallTcpBuffers& operator=(const SmallTcpBuffers&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> kept_;
};

// A client that stops reading loses its connection once writes stall for the
// (here shortened) limit, and with it the streams it held.
TEST(DataGatewayInside, DISABLED_AClientThatStopsReadingLosesItsStreams) {
  const SmallTcpBuffers small_buffers;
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

// ---- careless clients, a wedged engine and a hostile neighbour

// An engine that takes every request and never answers, or (`answer_head`) sends
// a head and the first piece of a chunked body and then nothing more: the wedged
// engine. It reads and drops whatever it is sent and counts it.
class WedgedEngine {
 public:
  explicit WedgedEngine(bool answer_head = false) : answer_head_(answer_head) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~WedgedEngine() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  void run() {
    std::vector<int> clients;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients.push_back(c);
          ++open_;
          if (answer_head_) {
            const std::string head =
                "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n8\r\npiece 0\n\r\n";
            ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
          }
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          received_ += static_cast<std::uint64_t>(n);
          continue;
        }
        ::close(fds[i].fd);
        std::erase(clients, fds[i].fd);
        --open_;
      }
    }
    for (int c : clients) ::close(c);
  }

  bool answer_head_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

// What a relayed request holds while it runs: its connection's permit, the drain
// and inference streams, and its body's share of the budget.
struct HeldByRelays {
  std::uint64_t permits = data_gateway_counters()->active_connections.load();
  std::uint64_t drain = traffic::active_gateway_streams();
  std::uint32_t inference = traffic::inference_traffic_gate().active_streams();
  std::uint64_t body_bytes = 0;
  bool operator==(const HeldByRelays&) const = default;
};

HeldByRelays held_now(const BodyBudget& budget) {
  HeldByRelays h;
  h.body_bytes = budget.in_use();
  return h;
}

std::ostream& operator<<(std::ostream& os, const HeldByRelays& h) {
  return os << "permits " << h.permits << ", drain " << h.drain << ", inference " << h.inference << ", body bytes "
            << h.body_bytes;
}

// A data gateway in front of a wedged engine, and what relays held before a client
// came: the set-up of every case of a client that leaves.
struct WedgedRelay {
  explicit WedgedRelay(bool engine_answers_head)
      : engine(engine_answers_head), budget(BodyBudget::make(kBufferedBodyBudget)), gw(engine.port(), {}, {}, budget) {}
  // Whether the connections of earlier cases are gone; `before` is then what relays hold.
  bool settle() {
    if (!gateway_eventually([] { return data_gateway_counters()->active_connections.load() == 0; })) return false;
    before = held_now(*budget);
    return true;
  }
  // What one relayed request holds on top: its permit, a drain and an inference stream.
  HeldByRelays with_a_request() const {
    HeldByRelays during = before;
    ++during.permits;
    ++during.drain;
    ++during.inference;
    return during;
  }
  // Whether everything the request held is back and the engine's connection closed.
  bool let_go() {
    return gateway_eventually([&] { return held_now(*budget) == before && engine.open_connections() == 0; });
  }

  WedgedEngine engine;
  std::shared_ptr<BodyBudget> budget;
  TlsGateway gw;
  HeldByRelays before;
};

// A curl started in the background; its pid.
int background_curl(const std::string& args, const fs::path& pid_file) {
  gateway_sh(fmt::format("curl -s --cacert {} {} >/dev/null 2>&1 & echo $! > {}", gateway_pki().at("ca").cert_path,
                         args, pid_file.string()));
  return std::stoi(gateway_sh("cat " + pid_file.string()));
}

// The heap this process holds. Under AddressSanitizer the resident size also
// counts freed blocks its quarantine keeps (a quarter of a GiB by default), so the
// allocator's own count of live bytes is what tells one copy of a body from two.
std::uint64_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#endif
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The plain model-transfer listener beside the gateway, serving one file to a
// peer with a grant: bulk traffic that pauses while an inference stream is open.
class PeerFileListener {
 public:
  static constexpr std::uint16_t kPort = 18302;
  static constexpr const char* kRev = "0123456789abcdef0123456789abcdef01234567";
  explicit PeerFileListener(PlainServeLimits limits = {}) {
    const auto id = dir_.path / "identity";
    fs::create_directories(id);
    put_gateway_file(id / "identity.json",
        R"({"worker_id":"node-gw","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
        R"("spki_pin":"pin","controller_url":"wss://controller:8443/ws/worker"})");
    for (const char* f : {"key.pem", "cert.pem", "ca.pem"}) put_gateway_file(id / f, "-----BEGIN X-----\n-----END X-----\n");
    put_gateway_file(id / "model_transfer_token", "transfer-secret");
    const auto snap = dir_.path / "cache" / "hub" / "models--org--name" / "snapshots" / kRev;
    fs::create_directories(snap);
    file_ = (snap / "weights.bin").string();
    test::write_pattern_file(file_, kSize, 5);
    put_gateway_file(dir_.path / "manifest.json",
        fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                    R"("peerServe":{{"enabled":true,"maxSessions":4}}}})",
                    (dir_.path / "cache").string()));
    ModelTransferListenerOptions o;
    o.identity_dir = id;
    o.manifest_path = dir_.path / "manifest.json";
    o.connections = connections_;
    o.port = [] { return kPort; };
    o.identity_retry = 100ms;
    o.bind_retry = 100ms;
    o.limits = limits;
    connections_->spawn("listener", run_model_transfer_listener(std::move(o)));
    EXPECT_TRUE(gateway_eventually([] {
      return gateway_sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' "
                                    "http://127.0.0.1:{}/__gpuz_model_transfer_probe__", kPort)) == "204";
    }));
  }
  ~PeerFileListener() { block_on(connections_->close()); }

  // The fetched copy's digest equals the file's (curl gives up after 60 s).
  bool fetch_whole(const std::string& curl_args = "") const {
    const auto out = (dir_.path / "fetched").string();
    const auto status =
        gateway_sh("curl -s -m 60 " + curl_args + " -o " + out + " -w '%{http_code}' " + fetch_args("node-b"));
    return status == "200" && test::sha256sum_of(out) == test::sha256sum_of(file_);
  }

  // curl's arguments for a fetch of the file by node `dest`, under its own grant:
  // each node is a transfer session of its own.
  std::string fetch_args(const std::string& dest) const {
    return fmt::format("-H 'Authorization: Bearer {}' http://127.0.0.1:{}{}", grant(dest), kPort, kFilePath);
  }
  // A grant for node `dest` to fetch the file, at `kFilePath`.
  static std::string grant(const std::string& dest) {
    nlohmann::json g = {{"sourceNodeId", "node-gw"}, {"destNodeId", dest}, {"kind", "models"},
                        {"hfRepo", "org/name"},     {"revision", kRev},   {"expiresAt", epoch_millis_now() + 3600000}};
    return test::python_data_token("transfer-secret", g.dump());
  }
  static constexpr const char* kFilePath = "/files/models/models--org--name/weights.bin";
  static constexpr std::uint64_t kSize = 3'000'001;

 private:
  test::TempDir dir_;
  std::string file_;
  std::shared_ptr<TaskGroup> connections_ = std::make_shared<TaskGroup>();
};

// A client that gives up while the engine is wedged (before its head, or in the
// middle of its body) lets go of everything its request held at once: the
// connection's permit, the drain and inference streams, its body, and the engine
// request. Bulk transfers of the node go on right after.
TEST(DataGatewayLeavingClientsInside, DISABLED_AClientThatLeavesAWedgedEngineLetsGo) {
  struct Row {
    const char* name;
    bool engine_answers_head;
    std::string args;  // after the auth header and before the URL
  };
  test::TempDir files;
  const auto body = (files.path / "body").string();
  gateway_sh(fmt::format("head -c 1048576 /dev/zero > {}", body));
  // A TLS 1.2 client that goes leaves a FIN behind, as one that only ended its
  // sending side would: the probe the gateway sends then is what finds it gone.
  const std::string tls12 = "--tlsv1.2 --tls-max 1.2 ";
  const std::vector<Row> rows = {
      {"waiting for the engine's head", false, "--data-binary @" + body},
      {"in the middle of the engine's body", true, "-N -o " + (files.path / "got").string()},
      {"waiting for the engine's head, over TLS 1.2", false, tls12 + "--data-binary @" + body},
      {"in the middle of the engine's body, over TLS 1.2", true, tls12 + "-N -o " + (files.path / "got").string()},
  };
  PeerFileListener peer_files;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(files.path / "got");
    WedgedRelay relay(row.engine_answers_head);
    ASSERT_TRUE(relay.settle());
    auto& engine = relay.engine;
    const int pid = background_curl(kRelayAuth + " " + row.args + " " + relay.gw.url("/v1/chat"), files.path / "pid");
    // The request is with the engine, and holds what it should.
    ASSERT_TRUE(gateway_eventually([&] {
      return engine.open_connections() == 1 && (row.engine_answers_head || engine.received() >= 1048576);
    })) << engine.received();
    if (row.engine_answers_head) {
      ASSERT_TRUE(gateway_eventually([&] { return gateway_sh("cat " + (files.path / "got").string()) == "piece 0\n"; }));
    }
    HeldByRelays during = relay.with_a_request();
    during.body_bytes = row.engine_answers_head ? 0 : 1048576;
    EXPECT_EQ(held_now(*relay.budget), during);
    EXPECT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::paused());

    const auto left = Clock::now();
    ::kill(pid, SIGKILL);
    // Formerly nothing was let go for as long as the engine stayed silent.
    ASSERT_TRUE(relay.let_go()) << held_now(*relay.budget) << "; engine connections " << engine.open_connections();
    EXPECT_LT(Clock::now() - left, 30s);  // well before any stall or keepalive limit would find it
    EXPECT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::unrestricted());
    EXPECT_TRUE(peer_files.fetch_whole());
  }
}

// What the gateway's side of its one client connection has: bytes received in
// all, and bytes received but not read yet.
struct GatewaySideBytes {
  std::uint64_t received = 0;
  std::uint64_t unread = 0;
};

std::optional<GatewaySideBytes> gateway_side_bytes() {
  const auto out = gateway_sh(fmt::format("ss -Htni state established '( sport = :{} )'", kGatewayPort));
  std::istringstream words(out);
  GatewaySideBytes b;
  if (!(words >> b.unread)) return std::nullopt;
  const auto at = out.find("bytes_received:");
  if (at != std::string::npos) b.received = std::stoull(out.substr(at + 15));
  return b;
}

// A client that says more while the engine's body is stalled (the start of its
// next request) is still watched once the gateway has read what it said: when it
// then leaves, everything its request held is let go at once.
TEST(DataGatewayLeavingClientsInside, DISABLED_AClientThatSaysMoreAndThenLeavesLetsGo) {
  WedgedRelay relay(true);
  ASSERT_TRUE(relay.settle());
  auto& engine = relay.engine;
  auto client = std::make_unique<test::TlsTestClient>(kGatewayPort, *net::make_tls_client_context());
  ASSERT_TRUE(client->connected()) << client->error();
  ASSERT_TRUE(client->send(fmt::format(
      "GET /engine/{}/v1/chat HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer data-secret\r\n\r\n", engine.port())));
  const auto answer = client->read_until("piece 0");
  ASSERT_NE(answer.find("piece 0"), std::string::npos) << answer;
  const HeldByRelays during = relay.with_a_request();
  EXPECT_EQ(held_now(*relay.budget), during);

  const auto first = gateway_side_bytes();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(client->send(fmt::format("GET /engine/{}/v1/models HTTP/1.1\r\nHost: a\r\n", engine.port())));
  // The gateway read it: more came in, and nothing is left unread.
  ASSERT_TRUE(gateway_eventually([&] {
    const auto now = gateway_side_bytes();
    return now && now->received > first->received && now->unread == 0;
  }));
  EXPECT_EQ(held_now(*relay.budget), during);

  client.reset();  // gone without a word
  ASSERT_TRUE(relay.let_go()) << held_now(*relay.budget) << "; engine connections " << engine.open_connections();
}

// A client that pipelines more of a next request than the gateway keeps for it
// (a POST of 70 000 bytes) and then leaves, while the engine is wedged before its
// head or in the middle of its body, is still seen to go: the gateway stops
// reading once it keeps enough, not watching. Everything its request held is let
// go, and bulk transfers of the node go on.
TEST(DataGatewayLeavingClientsInside, DISABLED_AClientThatPipelinesMuchAndThenLeavesLetsGo) {
  struct Row {
    const char* name;
    bool engine_answers_head;
  };
  const std::vector<Row> rows = {
      {"waiting for the engine's head", false},
      {"in the middle of the engine's body", true},
  };
  PeerFileListener peer_files;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WedgedRelay relay(row.engine_answers_head);
    ASSERT_TRUE(relay.settle());
    auto& engine = relay.engine;
    const std::string hang = fmt::format(
        "GET /engine/{}/hang HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer data-secret\r\n\r\n", engine.port());
    const std::string pipelined =
        fmt::format("POST /engine/{}/v1/chat HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer data-secret\r\n"
                    "Content-Length: 70000\r\n\r\n",
                    engine.port()) +
        std::string(70000, 'p');
    auto client = std::make_unique<test::TlsTestClient>(kGatewayPort, *net::make_tls_client_context());
    ASSERT_TRUE(client->connected()) << client->error();
    if (row.engine_answers_head) {
      ASSERT_TRUE(client->send(hang));
      const auto answer = client->read_until("piece 0\n\r\n");
      ASSERT_NE(answer.find("piece 0"), std::string::npos) << answer;
      ASSERT_TRUE(client->send(pipelined));
    } else {
      ASSERT_TRUE(client->send(hang + pipelined));  // in one write
      ASSERT_TRUE(gateway_eventually([&] { return engine.open_connections() == 1; }));
    }
    // All of it reached the gateway's side of the connection.
    ASSERT_TRUE(gateway_eventually([&] {
      const auto b = gateway_side_bytes();
      return b && b->received >= hang.size() + pipelined.size();
    }));
    EXPECT_EQ(held_now(*relay.budget), relay.with_a_request());
    EXPECT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::paused());

    client.reset();  // gone, its last request unread
    // Formerly the connection stayed (in CLOSE-WAIT) with its stream open for as
    // long as the engine stayed silent.
    ASSERT_TRUE(relay.let_go()) << held_now(*relay.budget) << "; engine connections " << engine.open_connections();
    EXPECT_EQ(gateway_sh(fmt::format("ss -Htn '( sport = :{} )'", kGatewayPort)), "");
    EXPECT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::unrestricted());
    EXPECT_TRUE(peer_files.fetch_whole());
  }
}

// Peers fetching a file and nodes pulling an image blob that give up while bulk
// transfers are paused (an inference stream is open), each after its 200 head
// and before any byte, let go of their connections, permits and session shares
// at once, not when the pause ends: the listeners stay open to others meanwhile.
TEST(DataGatewayLeavingClientsInside, DISABLED_TransfersThatGiveUpWhileBulkIsPausedLetGo) {
  PeerFileListener peer_files;
  RelayEngine engine;
  TlsGateway gw(engine.port(), scripted_registry_store());
  const auto& pki = gateway_pki();
  nlohmann::json g = {{"sourceNodeId", "node-gw"}, {"destNodeId", "peer-1"}, {"kind", "registry"},
                      {"expiresAt", epoch_millis_now() + 3'600'000}};
  const std::string blob_args =
      fmt::format("--cert {} --key {} -u registry:{} https://127.0.0.1:{}/v2/gpuz/6162/blobs/sha256:{}",
                  pki.at("peer").cert_path, pki.at("peer").key_path, test::python_data_token("data-secret", g.dump()),
                  kGatewayPort, std::string(64, 'c'));
  struct Row {
    const char* name;
    std::function<std::string(int)> args;  // of the i-th client
    std::uint16_t port;
    const std::shared_ptr<ListenerCounters>& counters;
  };
  const std::vector<Row> rows = {
      {"peer file fetches, a session each", [&](int i) { return peer_files.fetch_args(fmt::format("node-{}", i)); },
       PeerFileListener::kPort, model_transfer_counters()},
      {"image blob pulls", [&](int) { return blob_args; }, kGatewayPort, data_gateway_counters()},
      {"image blob pulls over TLS 1.2", [&](int) { return "--tlsv1.2 --tls-max 1.2 " + blob_args; }, kGatewayPort,
       data_gateway_counters()},
  };
  test::TempDir files;
  // An inference stream open for the whole test: bulk transfers are paused.
  struct OpenStream {
    OpenStream() { traffic::begin_inference_stream(); }
    ~OpenStream() { traffic::release_inference_stream(); }
  } inference;
  ASSERT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::paused());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(gateway_eventually([&] { return row.counters->active_connections.load() == 0; }));
    // Twice as many clients give up as the peer sessions allow: what the first
    // ones held must be back for the others to get their answer.
    for (int round = 0; round < 2; ++round) {
      std::vector<int> pids;
      for (int i = 0; i < 4; ++i) {
        const auto head = files.path / fmt::format("head{}", i);
        fs::remove(head);
        pids.push_back(background_curl(fmt::format("-D {} -o /dev/null {}", head.string(), row.args(4 * round + i)),
                                       files.path / "pid"));
      }
      for (int i = 0; i < 4; ++i) {
        const auto head = files.path / fmt::format("head{}", i);
        ASSERT_TRUE(gateway_eventually([&] { return gateway_sh("cat " + head.string() + " 2>/dev/null").find("\r\n\r\n") != std::string::npos; }));
        EXPECT_TRUE(gateway_sh("cat " + head.string()).starts_with("HTTP/1.1 200 ")) << gateway_sh("cat " + head.string());
      }
      EXPECT_EQ(row.counters->active_connections.load(), 4u);
      for (int pid : pids) ::kill(pid, SIGKILL);
      // Formerly they stayed in CLOSE-WAIT, holding their permits, until the pause ended.
      ASSERT_TRUE(gateway_eventually([&] { return row.counters->active_connections.load() == 0; }))
          << row.counters->active_connections.load();
      EXPECT_EQ(gateway_sh(fmt::format("ss -Htn state close-wait '( sport = :{} )'", row.port)), "");
    }
  }
  EXPECT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::paused());
}

// A length announced is not memory held: eight uploads that announce 64 MiB each
// and send 1 KiB hold a first piece each of the budget for bodies, and a small
// POST beside them is served. Trickling the rest does not keep them alive either:
// a body that falls behind the floor rate (after its grace) is refused and its
// connection, streams and memory let go.
TEST(DataGatewayBodiesInside, DISABLED_SlowAnnouncedUploadsLeaveRoomForOthers) {
  RelayEngine engine;
  struct Row {
    const char* name;
    Clock::duration grace;  // of the body rate floor
    bool cut;               // the uploads fall behind within the row
  };
  const std::vector<Row> rows = {
      {"beside a small POST", 600s, false},
      {"falling behind the floor rate", 1s, true},
  };
  const std::string head = fmt::format(
      "POST /engine/{}/echo HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer data-secret\r\nContent-Length: {}\r\n\r\n",
      engine.port(), kRelayBodyCap);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsServeLimits limits;
    limits.body_floor.grace = row.grace;
    // Only the floor rate may cut a body here: a silent client would meet the stall
    // limit only after every wait of this test.
    limits.stall_limit = 1h;
    auto budget = BodyBudget::make(kBufferedBodyBudget);
    TlsGateway gw(engine.port(), {}, limits, budget);
    ASSERT_TRUE(gateway_eventually([&] { return data_gateway_counters()->active_connections.load() == 0; }));
    const HeldByRelays before = held_now(*budget);
    test::LogCapture logs("warn");
    std::vector<std::unique_ptr<test::TlsTestClient>> uploads;
    for (int i = 0; i < 8; ++i) {
      uploads.push_back(std::make_unique<test::TlsTestClient>(kGatewayPort, *net::make_tls_client_context()));
      ASSERT_TRUE(uploads.back()->connected()) << uploads.back()->error();
      ASSERT_TRUE(uploads.back()->send(head + std::string(1024, 'u')));
    }
    if (!row.cut) {
      // All eight are reading their bodies, each holding a first piece of the budget.
      ASSERT_TRUE(gateway_eventually([&] {
        return traffic::inference_traffic_gate().active_streams() == before.inference + 8 &&
               budget->in_use() == 8 * net::kBodyFirstHold;
      })) << held_now(*budget);
      // Formerly every other POST got 503 while they announced the whole budget.
      EXPECT_EQ(gw.status(kRelayAuth + " --data-binary hello " + gw.url("/echo")), "200");
      uploads.clear();
    } else {
      // The silent uploads fell behind the floor rate: let go while their clients
      // are still connected, each told why and each cut named once with its address.
      ASSERT_TRUE(gateway_eventually([&] { return held_now(*budget) == before; })) << held_now(*budget);
      for (auto& u : uploads) {
        const auto answer = u->read_until("\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
      }
      EXPECT_EQ(logs.count({"data-gateway request body cut: slower than the floor rate", "address=127.0.0.1"}), 8u)
          << logs.text();
    }
    ASSERT_TRUE(gateway_eventually([&] { return held_now(*budget) == before; })) << held_now(*budget);
  }
}

// Each relayed body is held once: four parallel uploads of 64 MiB to an engine
// that holds them cost about four bodies, and a fifth past the budget is refused
// before a byte of its body is sent.
TEST(DataGatewayBodiesInside, DISABLED_BodiesAreHeldOnceAndWithinTheirBudget) {
  WedgedEngine engine;
  auto budget = BodyBudget::make(4 * kRelayBodyCap);
  TlsGateway gw(engine.port(), {}, {}, budget);
  test::TempDir files;
  const auto body = (files.path / "body").string();
  gateway_sh(fmt::format("head -c {} /dev/zero > {}", kRelayBodyCap, body));
  const std::uint64_t resident_before = resident_bytes();
  std::vector<int> uploads;
  for (int i = 0; i < 4; ++i)
    uploads.push_back(background_curl(kRelayAuth + " --data-binary @" + body + " " + gw.url("/v1/chat"),
                                      files.path / fmt::format("pid{}", i)));
  ASSERT_TRUE(gateway_eventually([&] { return engine.received() >= 4 * kRelayBodyCap; }, 3600)) << engine.received();
  EXPECT_EQ(budget->in_use(), 4 * kRelayBodyCap);
  const std::uint64_t grown = resident_bytes() - std::min(resident_before, resident_bytes());
  EXPECT_LE(grown, 5 * kRelayBodyCap) << "resident memory grew by " << grown << " bytes for four 64 MiB bodies";

  const auto refused = (files.path / "refused").string();
  EXPECT_EQ(gw.curl(kRelayAuth + " -H 'Expect: 100-continue' --expect100-timeout 60 -o " + refused +
                    " -w '%{http_code} %{size_upload}' --data-binary @" + body + " " + gw.url("/v1/chat")),
            "503 0");
  EXPECT_NE(gateway_sh("cat " + refused).find(R"("code":"gateway_busy")"), std::string::npos);
  for (int pid : uploads) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gateway_eventually([&] { return budget->in_use() == 0 && engine.open_connections() == 0; }));
}

// Idle connections from one address take at most an eighth of the permits (the
// share of one address among connections still opening): a request with the data
// token from another address is served during the flood, and the refusals are
// counted, named with the address and reported in status.
TEST(DataGatewayFloodsInside, DISABLED_OneAddressCannotHoldEveryPermit) {
  RelayEngine engine;
  TlsServeLimits limits;
  limits.tls_handshake_timeout = 300s;  // the flood stays for the whole row
  TlsGateway gw(engine.port(), {}, limits);
  ASSERT_TRUE(gateway_eventually([&] { return data_gateway_counters()->active_connections.load() == 0; }));
  const auto rejected_before = data_gateway_counters()->rejected_connections.load();
  test::LogCapture logs("warn");
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kGatewayPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    flood.push_back(fd);
  }
  const std::uint64_t share = per_source_opening_limit(data_gateway_max_connections());
  ASSERT_TRUE(gateway_eventually([&] {
    return data_gateway_counters()->active_connections.load() +
               (data_gateway_counters()->rejected_connections.load() - rejected_before) ==
           300;
  }));
  EXPECT_EQ(data_gateway_counters()->active_connections.load(), share);
  EXPECT_EQ(data_gateway_sources()->held("127.0.0.1"), share);
  EXPECT_EQ(data_gateway_opening_sources()->held("127.0.0.1"), share);
  EXPECT_GE(logs.count({"listener saturated; connection rejected", "listener=data_gateway", "address=127.0.0.1"}), 1u)
      << logs.text();
  const auto status = modules::model_transfer_status_reply()["dataGateway"];
  EXPECT_EQ(status["activeConnections"], share);
  EXPECT_EQ(status["rejectedConnections"], data_gateway_counters()->rejected_connections.load());

  EXPECT_EQ(gw.status(kRelayAuth + " --interface 127.0.0.2 " + gw.url("/v1/models")), "200");
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(gateway_eventually([&] { return data_gateway_sources()->held("127.0.0.1") == 0; }));
}

// An idle TCP connection from `from` (a loopback address) to `port`.
int idle_connection(const std::string& from, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  return fd;
}

// Idle connections (no TLS, no request, no token) from four addresses of four
// networks, as many as each address's share of the listener, no longer fill either
// listener: a caller with the data token, or with a transfer grant, from a fifth
// network is served during the flood. Idle sockets hold only places among
// connections still opening.
TEST(DataGatewayFloodsInside, DISABLED_IdleSocketsFromFourAddressesLeaveRoomForCallers) {
  struct Row {
    const char* listener;
    std::uint16_t port;
    std::shared_ptr<ListenerCounters> counters;
    std::shared_ptr<SourceShares> opening_sources;
    std::uint64_t max_connections;
  };
  RelayEngine engine;
  TlsServeLimits tls_limits;
  tls_limits.tls_handshake_timeout = 300s;  // the flood stays for the whole row
  TlsGateway gw(engine.port(), {}, tls_limits);
  PlainServeLimits plain_limits;
  plain_limits.header_read_timeout = 300s;
  PeerFileListener peer_files(plain_limits);
  const std::vector<Row> rows = {
      {"data_gateway", kGatewayPort, data_gateway_counters(), data_gateway_opening_sources(),
       data_gateway_max_connections()},
      {"model_transfer", PeerFileListener::kPort, model_transfer_counters(), model_transfer_opening_sources(),
       model_transfer_max_connections()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.listener);
    ASSERT_TRUE(gateway_eventually([&] { return row.counters->active_connections.load() == 0; }));
    const auto rejected_before = row.counters->rejected_connections.load();
    const std::uint64_t per_address = per_source_limit(row.max_connections);
    std::vector<int> flood;
    for (int a = 2; a <= 5; ++a)
      for (std::uint64_t i = 0; i < per_address; ++i)
        flood.push_back(idle_connection(fmt::format("127.0.{}.1", a), row.port));
    ASSERT_TRUE(gateway_eventually([&] {
      return row.counters->active_connections.load() + row.counters->rejected_connections.load() - rejected_before ==
             flood.size();
    }));
    // Formerly the four addresses held every permit between them.
    ASSERT_EQ(per_address * 4, row.max_connections);
    const std::uint64_t opening_share = per_source_opening_limit(row.max_connections);
    EXPECT_EQ(row.counters->active_connections.load(), 4 * opening_share);
    for (int a = 2; a <= 5; ++a) EXPECT_EQ(row.opening_sources->held(fmt::format("127.0.{}.1", a)), opening_share);

    if (row.port == kGatewayPort) {
      EXPECT_EQ(gw.status(kRelayAuth + " --interface 127.0.0.6 " + gw.url("/v1/models")), "200");
    } else {
      EXPECT_TRUE(peer_files.fetch_whole("--interface 127.0.0.6"));
    }
    // The flood is still there: the caller was served beside it.
    EXPECT_EQ(row.opening_sources->held("127.0.5.1"), opening_share);
    for (int fd : flood) ::close(fd);
    EXPECT_TRUE(gateway_eventually([&] { return row.counters->active_connections.load() == 0; }));
  }
}

// A connection from the loopback address `from` that asks what costs nothing to
// ask and keeps the connection: on the data gateway it finishes the TLS handshake
// and asks an engine without a token (401); on the model-transfer listener it asks
// for the reachability probe (204). With `proof` it asks with a credential
// instead: the data token, or a grant for one byte of the peer file.
class KeptConnection {
 public:
  KeptConnection(const net::TlsContextPtr& tls, std::uint16_t engine_port, const std::string& from,
                 const std::string& proof = {})
      : tls_(std::make_unique<test::TlsTestClient>(kGatewayPort, tls, from)) {
    timeval tv{60, 0};  // an answer that never comes fails the row rather than hangs it
    ::setsockopt(tls_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    request_ = fmt::format("GET /engine/{}/v1/models HTTP/1.1\r\nHost: a\r\n{}\r\n", engine_port,
                           proof.empty() ? "" : "Authorization: Bearer " + proof + "\r\n");
  }
  KeptConnection(const std::string& from, const std::string& proof = {})
      : fd_(idle_connection(from, PeerFileListener::kPort)) {
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    request_ = proof.empty() ? "GET /__gpuz_model_transfer_probe__ HTTP/1.1\r\nHost: a\r\n\r\n"
                             : fmt::format("GET {} HTTP/1.1\r\nHost: a\r\nRange: bytes=0-0\r\n"
                                           "Authorization: Bearer {}\r\n\r\n",
                                           PeerFileListener::kFilePath, proof);
  }
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The status line of the answer to one more request; empty when none came.
  std::string ask() {
    std::string got;
    if (tls_) {
      if (!tls_->connected() || !tls_->send(request_)) return {};
    } else if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      return {};
    }
    // What is left of the answer before (its body) comes first.
    auto at = std::string::npos;
    while ((at = got.find("HTTP/1.1 ")) == std::string::npos || got.find("\r\n\r\n", at) == std::string::npos) {
      std::string more;
      if (tls_) {
        more = tls_->read_until("\r\n\r\n");
      } else {
        char c;
        while (!more.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) more.push_back(c);
      }
      if (!more.ends_with("\r\n\r\n")) return {};
      got += more;
    }
    return got.substr(at, got.find("\r\n", at) - at);
  }
  // Whether the listener ended the connection.
  bool ended() const {
    pollfd p{fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  int fd() const { return tls_ ? tls_->fd() : fd_; }

 private:
  std::unique_ptr<test::TlsTestClient> tls_;
  int fd_ = -1;
  std::string request_;
};

// The timer the kernel runs on the listener's side of the connection whose client
// end is `client_fd`, as /proc/net/tcp of this network namespace shows it: its
// kind (2: keepalive) and the clock ticks until it fires.
std::optional<std::pair<int, long>> listener_side_timer(int client_fd, std::uint16_t listener_port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, ours, theirs, state, queues, timer;
    if (!(f >> slot >> ours >> theirs >> state >> queues >> timer)) continue;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (state != "01" || port_of(ours) != listener_port || port_of(theirs) != ntohs(local.sin_port)) continue;
    return std::pair{std::stoi(timer.substr(0, 2), nullptr, 16), std::stol(timer.substr(3), nullptr, 16)};
  }
  return std::nullopt;
}

// Connections that never prove who sends them cannot keep a caller that does out,
// however many addresses they come from and whatever they ask: handshakes and
// requests without a token on the data gateway, reachability probes on the
// model-transfer listener (formerly four addresses held every permit of either
// this way). Each address (of a network of its own) opens its share of the
// listener; those still opening keep at most their places, the quietest going as
// new ones come; a caller with a credential from another network is served while
// the flood goes on asking, and
// keeps its connection while a second flood takes the place of the first. Every
// connection ended is closed at once, every place comes back, and the kernel
// watches the connections kept for a peer that vanished.
TEST(DataGatewayFloodsInside, DISABLED_CallersThatNeverProveWhoTheyAreCannotKeepOthersOut) {
  // Both ends of about a thousand connections are in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  RelayEngine engine;
  TlsServeLimits tls_limits;
  tls_limits.tls_handshake_timeout = 300s;  // only admission may end a connection in this test
  tls_limits.header_read_timeout = 300s;
  TlsGateway gw(engine.port(), {}, tls_limits);
  PlainServeLimits plain_limits;
  plain_limits.header_read_timeout = 300s;
  PeerFileListener peer_files(plain_limits);
  auto tls = *net::make_tls_client_context();
  struct Row {
    const char* name;
    bool gateway;
    int addresses;
  };
  const std::vector<Row> rows = {
      {"data gateway, four addresses", true, 4},
      {"data gateway, ten addresses", true, 10},
      {"model transfer, four addresses", false, 4},
      {"model transfer, ten addresses", false, 10},
  };
  int wave = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ListenerShared& shared = row.gateway ? data_gateway_shared() : model_transfer_shared();
    const std::uint64_t max = row.gateway ? data_gateway_max_connections() : model_transfer_max_connections();
    const std::uint16_t port = row.gateway ? kGatewayPort : PeerFileListener::kPort;
    const std::string expected = row.gateway ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 204 No Content";
    auto cheap = [&](const std::string& from) {
      return row.gateway ? std::make_unique<KeptConnection>(tls, engine.port(), from)
                         : std::make_unique<KeptConnection>(from);
    };
    ASSERT_TRUE(gateway_eventually([&] { return shared.counters->active_connections.load() == 0; }));
    const auto rejected_before = shared.counters->rejected_connections.load();

    // Each address opens its whole share of the listener, asking once on each.
    std::vector<std::string> addresses;
    const auto open_wave = [&](std::vector<std::unique_ptr<KeptConnection>>& into, int count,
                               std::uint64_t per_address) {
      ++wave;
      for (int a = 1; a <= count; ++a) {
        addresses.push_back(fmt::format("127.{}.{}.1", wave, a));
        for (std::uint64_t i = 0; i < per_address; ++i) {
          into.push_back(cheap(addresses.back()));
          ASSERT_EQ(into.back()->ask(), expected) << addresses.back() << " #" << i;
        }
      }
    };
    std::vector<std::unique_ptr<KeptConnection>> flood;
    open_wave(flood, row.addresses, per_source_limit(max));
    if (HasFatalFailure()) return;
    const std::uint64_t kept = std::min<std::uint64_t>(row.addresses * per_source_opening_limit(max), opening_limit(max));
    EXPECT_EQ(shared.counters->active_connections.load(), kept);
    EXPECT_EQ(shared.counters->rejected_connections.load() - rejected_before, flood.size() - kept);
    const auto ended_count = [&] {
      return static_cast<std::uint64_t>(std::count_if(flood.begin(), flood.end(), [](auto& c) { return c->ended(); }));
    };
    EXPECT_TRUE(gateway_eventually([&] { return ended_count() == flood.size() - kept; })) << ended_count();

    // The flood keeps asking, round after round, on every connection left to it,
    // while a caller with a credential comes from another address.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> asked{0};
    std::thread asking([&] {
      while (!stop) {
        for (std::size_t i = 0; i < flood.size() && !stop; ++i) {
          if (!flood[i]->ended() && !flood[i]->ask().empty()) ++asked;
        }
      }
    });
    EXPECT_TRUE(gateway_eventually([&] { return asked.load() >= kept; }));
    auto caller = row.gateway
                      ? std::make_unique<KeptConnection>(tls, engine.port(), "127.0.0.20", "data-secret")
                      : std::make_unique<KeptConnection>("127.0.0.20", PeerFileListener::grant("node-b"));
    const std::string served = row.gateway ? "HTTP/1.1 200 OK" : "HTTP/1.1 206 Partial Content";
    EXPECT_EQ(caller->ask(), served);
    stop = true;
    asking.join();

    // A second flood from other addresses, quieter than none of the first, takes
    // every place of those still opening: all of the first goes, the caller stays.
    std::vector<std::unique_ptr<KeptConnection>> second;
    open_wave(second, static_cast<int>(opening_limit(max) / per_source_opening_limit(max)),
              per_source_opening_limit(max));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(gateway_eventually([&] { return ended_count() == flood.size(); })) << ended_count();
    EXPECT_EQ(shared.opening->available(), 0u);
    EXPECT_FALSE(caller->ended());
    EXPECT_EQ(caller->ask(), served);
    // A peer that vanishes without a word is looked for after a minute of silence.
    std::optional<std::pair<int, long>> timer;
    EXPECT_TRUE(gateway_eventually([&] {
      timer = listener_side_timer(caller->fd(), port);
      return timer && timer->first == 2;
    })) << (timer ? timer->first : -1);
    if (timer) {
      EXPECT_LE(timer->second, 60 * ::sysconf(_SC_CLK_TCK));
    }

    flood.clear();
    second.clear();
    EXPECT_TRUE(gateway_eventually([&] { return shared.counters->active_connections.load() == 1; }));
    EXPECT_EQ(shared.opening->available(), opening_limit(max));
    for (const auto& a : addresses) {
      EXPECT_EQ(shared.sources->held(a), 0u) << a;
      EXPECT_EQ(shared.opening_sources->held(a), 0u) << a;
    }
  }
}

// What a plain connection to `port` gets back for `bytes`, up to its close.
std::string plain_exchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// A request the listener cannot read is told why before the connection closes,
// in the listener's own error body.
TEST(DataGatewayRequestChecksInside, DISABLED_UnreadableRequestsAreToldWhy) {
  PeerFileListener peer_files;
  struct Row {
    const char* name;
    std::string bytes;
    std::string status;
  };
  const std::vector<Row> plain_rows = {
      {"head over the limit", "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"body over 64 KiB", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b'),
       "413"},
      {"length and chunked framing together",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "400"},
      {"an HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "400"},
  };
  for (const auto& row : plain_rows) {
    const auto got = plain_exchange(PeerFileListener::kPort, row.bytes);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + row.status + " ")) << row.name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find(R"("type":"gateway_error")"), std::string::npos) << row.name << ": " << got;
  }

  RelayEngine engine;
  TlsGateway gw(engine.port());
  struct TlsRow {
    const char* name;
    std::string args;
    std::string status;
  };
  const std::vector<TlsRow> tls_rows = {
      {"head over the limit", "-H 'X-Big: " + std::string(70000, 'a') + "'", "431"},
      {"length and chunked framing together",
       "-H 'Content-Length: 4' -H 'Transfer-Encoding: chunked' --data-binary abcd", "400"},
  };
  test::TempDir files;
  for (const auto& row : tls_rows) {
    const auto out = (files.path / "answer").string();
    EXPECT_EQ(gw.curl(kRelayAuth + " " + row.args + " -o " + out + " -w '%{http_code}' " + gw.url("/echo")), row.status)
        << row.name;
    EXPECT_NE(gateway_sh("cat " + out).find(R"("type":"gateway_error")"), std::string::npos) << row.name;
  }
}

// How many answers `got` holds, by their status lines.
std::size_t answers_in(const std::string& got) {
  std::size_t n = 0;
  for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// A request whose Transfer-Encoding does not end in chunked has no body whose end
// the listener could find: it gets one answer, 400 with the listener's error body,
// and the connection closes; what follows its head (here a second request) is
// never read as a request. A coding before chunked is not decoded: 501. Both
// listeners, each request followed by one that would be answered on its own.
TEST(DataGatewayRequestChecksInside, DISABLED_TransferCodingsNotEndingInChunkedAreRefused) {
  struct Row {
    const char* name;
    std::string version;
    std::string framing;  // header lines
    std::string body;     // before the second request
    std::string status;
  };
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const std::vector<Row> rows = {
      {"chunked, gzip", "1.1", "Transfer-Encoding: chunked, gzip\r\n", "", "400"},
      {"xchunked", "1.1", "Transfer-Encoding: xchunked\r\n", "", "400"},
      {"gzip beside a length", "1.1", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", "400"},
      {"chunked twice", "1.1", "Transfer-Encoding: chunked, chunked\r\n", chunked_body, "400"},
      {"chunked on HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n", chunked_body, "400"},
      {"gzip, chunked", "1.1", "Transfer-Encoding: gzip, chunked\r\n", chunked_body, "501"},
      {"gzip and chunked in two fields", "1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked_body, "501"},
  };
  auto check = [](const Row& row, const std::string& got) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answers_in(got), 1u) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + row.status + " ")) << got;
    EXPECT_NE(got.find(R"("type":"gateway_error")"), std::string::npos) << got;
    EXPECT_NE(got.find("connection: close\r\n"), std::string::npos) << got;
  };

  PeerFileListener peer_files;
  const std::string probe = "GET /__gpuz_model_transfer_probe__ HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& row : rows) {
    check(row, plain_exchange(PeerFileListener::kPort, "GET /__gpuz_model_transfer_probe__ HTTP/" + row.version +
                                                           "\r\nHost: a\r\n" + row.framing + "\r\n" + row.body + probe));
  }

  RelayEngine engine;
  TlsGateway gw(engine.port());
  // Without a token the second request would be answered 401.
  const std::string models = fmt::format("GET /engine/{}/v1/models HTTP/1.1\r\nHost: a\r\n\r\n", engine.port());
  for (const auto& row : rows) {
    test::TlsTestClient client(kGatewayPort, *net::make_tls_client_context());
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send(fmt::format("POST /engine/{}/v1/chat HTTP/{}\r\nHost: a\r\nAuthorization: Bearer data-secret\r\n",
                                        engine.port(), row.version) +
                            row.framing + "\r\n" + row.body + models));
    check(row, client.read_until("\x01 up to the close"));
  }
}

// The data gateway's engine targets are checked as the engine will receive them:
// a fragment never reaches the engine, so a target holding one is refused (with
// the scrape token it once reached any GET path followed by "#/metrics"), and a
// port written with leading zeros is no route. Each answer is the gateway's own
// refusal: nothing was relayed (the engine would have answered 200).
TEST(DataGatewayRequestChecksInside, DISABLED_EngineTargetsAreCheckedAsTheEngineSeesThem) {
  RelayEngine engine;
  TlsGateway gw(engine.port());
  struct Row {
    std::string target;
    const char* token;
    std::string status;
  };
  const std::vector<Row> rows = {
      {fmt::format("/engine/{}/v1/models#/metrics", engine.port()), "scrape-secret", "400"},
      {fmt::format("/engine/{}/v1/models#x", engine.port()), "data-secret", "400"},
      {fmt::format("/engine/0{}/v1/models", engine.port()), "data-secret", "404"},
      // Not an engine target, so no metrics path either: the scrape token opens nothing.
      {fmt::format("/engine/00{}/metrics", engine.port()), "scrape-secret", "401"},
      // The same requests, written soundly, reach the engine.
      {fmt::format("/engine/{}/v1/models", engine.port()), "data-secret", "200"},
  };
  for (const auto& row : rows) {
    test::TlsTestClient client(kGatewayPort, *net::make_tls_client_context());
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {}\r\n\r\n",
                                        row.target, row.token)));
    const auto got = client.read_until("}");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + row.status + " ")) << row.target << ": " << got;
    if (row.status != "200") {
      EXPECT_NE(got.find(R"("type":"gateway_error")"), std::string::npos) << row.target << ": " << got;
    }
  }
}

// A client certificate refused in the handshake is an operator's matter: a
// warning with the address and the reason, one per window however often it recurs.
TEST(DataGatewayRequestChecksInside, DISABLED_RefusedClientCertificatesAreWarnedOf) {
  RelayEngine engine;
  TlsGateway gw(engine.port());
  const auto& pki = gateway_pki();
  test::LogCapture logs("warn");
  for (int i = 0; i < 3; ++i) {
    auto out = gw.s_client(fmt::format("-tls1_2 -cert {} -key {}", pki.at("stranger").cert_path,
                                       pki.at("stranger").key_path));
    EXPECT_NE(out.find("alert"), std::string::npos) << out;
  }
  EXPECT_TRUE(gateway_eventually([&] { return logs.count({"data-gateway client certificate refused"}) >= 1; }));
  EXPECT_EQ(logs.count({"data-gateway client certificate refused", "address=127.0.0.1", "reason="}), 1u) << logs.text();
  // A client without a certificate is no refusal.
  gw.s_client("");
  EXPECT_EQ(logs.count({"data-gateway client certificate refused"}), 1u) << logs.text();
}

// ---- the standing table of hostile clients, run against both listeners

// How far the process's peak resident memory may rise over a row, from the row's
// start. A connection reads through a buffer of at most its head limit plus the
// read room (128 KiB on the gateway), so even the floods of a row (a few hundred
// connections, each with its TLS state) stay far below this, sanitizer redzones
// and quarantine included; a listener that buffers what a client sends without
// end passes it within the first of the row's `kEndlessBytes`.
constexpr std::uint64_t kMemoryGrowthBound = 256ull << 20;
// What a client that sends without end sends at most before the row gives up on
// being cut off.
constexpr std::uint64_t kEndlessBytes = 1ull << 30;

// A line of /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  return 0;
}

// The resident memory now, with the peak reset to it: a row's peak is its own.
std::uint64_t reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS:");
}

// The sockets this process accepted on `port` and still holds: the kernel's
// table of this network's TCP sockets names their local port.
std::size_t accepted_sockets(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state == "0A") continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  std::size_t held = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (inodes.contains(fs::read_symlink(fd.path(), ec).string())) ++held;
  }
  return held;
}

// The client context of hostile TLS clients: any version the listener takes, or
// TLS 1.2 alone.
const net::TlsContextPtr& hostile_tls_context(bool tls12) {
  static const net::TlsContextPtr any = *net::make_tls_client_context();
  static const net::TlsContextPtr only12 = [] {
    auto ctx = *net::make_tls_client_context();
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
  }();
  return tls12 ? only12 : any;
}

// The client context of a TLS 1.2 client offering `ciphers` alone.
net::TlsContextPtr tls12_context_offering(const char* ciphers) {
  auto ctx = *net::make_tls_client_context();
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx->native_handle(), ciphers);
  return ctx;
}

// A hostile client's connection to one listener: plain TCP or TLS (any version,
// or TLS 1.2 alone), from a loopback address of its choice. Reads and writes wait
// at most a minute.
class HostileConnection {
 public:
  HostileConnection(bool tls, std::uint16_t port, const std::string& from = {}, bool tls12 = false) {
    if (tls) {
      tls_ = std::make_unique<test::TlsTestClient>(port, hostile_tls_context(tls12), from);
      return;
    }
    fd_ = from.empty() ? test::connect_loopback(port) : idle_connection(from, port);
    timeval patience{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  }
  // Over TLS with the client context `tls` (from a loopback address of its choice).
  HostileConnection(const net::TlsContextPtr& tls, std::uint16_t port, const std::string& from = {})
      : tls_(std::make_unique<test::TlsTestClient>(port, tls, from)) {}
  ~HostileConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return tls_ ? tls_->connected() : fd_ >= 0; }
  int fd() const { return tls_ ? tls_->fd() : fd_; }
  bool send(std::string_view bytes) {
    if (tls_) return tls_->send(bytes);
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void end_sending() {
    if (tls_) return tls_->end_sending();
    ::shutdown(fd_, SHUT_WR);
  }
  bool readable() const {
    if (tls_) return tls_->readable();
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Whether the listener ends the connection (closes or resets it) within `wait`.
  // TLS records it sends meanwhile (session tickets) do not count.
  bool ended_within(std::chrono::milliseconds wait) const {
    pollfd p{tls_ ? tls_->fd() : fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  std::string read_until(std::string_view marker) {
    if (tls_) return tls_->read_until(marker);
    std::string got;
    char c;
    while (!got.ends_with(marker) && ::recv(fd_, &c, 1, 0) == 1) got.push_back(c);
    return got;
  }
  std::string read_exactly(std::size_t n) {
    if (tls_) return tls_->read_exactly(n);
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  // One answer: its head, and a body of the length the head states.
  std::string read_answer() {
    std::string head = read_until("\r\n\r\n");
    const auto at = ascii_lower(head).find("content-length: ");
    if (at == std::string::npos) return head;
    return head + read_exactly(std::stoull(head.substr(at + 16)));
  }
  std::string read_to_end() { return read_until("\x01 up to the close"); }
  // Whether the listener said the connection's end with a TLS close_notify.
  bool close_notify_came() const { return tls_ && tls_->close_notify_came(); }
  void drop_unread() {
    if (tls_) return tls_->drop_unread();
    char buf[65536];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  // Sends `start` and then `filler` without end, until the listener answers or
  // closes, or `kEndlessBytes` went; whether it was cut off before that.
  bool send_without_end(const std::string& start, char filler) {
    if (!send(start)) return true;
    const std::string piece(64 * 1024, filler);
    for (std::uint64_t sent = 0; sent < kEndlessBytes; sent += piece.size())
      if (readable() || !send(piece)) return true;
    return false;
  }

 private:
  std::unique_ptr<test::TlsTestClient> tls_;
  int fd_ = -1;
};

// One of the two listeners as a client meets it, with a stand-in engine (which
// answers) and a wedged one (which never does) behind the gateway.
struct Facing {
  const char* name;
  bool tls;
  std::uint16_t port;
  std::shared_ptr<ListenerCounters> counters;
  std::uint64_t max_connections;
  // The head of a request that a caller with credentials makes, in `version`
  // ("1.0", "1.1"), with `extra` header lines.
  std::function<std::string(const std::string& version, const std::string& extra)> authorized;
  // The same without credentials: a cheap 401.
  std::string unauthorized;
  // The head of a request with credentials whose body comes chunked.
  std::string chunked;
  // The head of a request with credentials whose answer waits (on the gateway, for
  // an engine that never answers; on the model-transfer listener, for the end of
  // a pause of bulk transfers that the row holds).
  std::string held;
  // An authenticated caller from `from` is served.
  std::function<bool(const std::string& from)> served;
  // The listener's permits, shares and connections still opening.
  const ListenerShared* shared = nullptr;
  // The head of a request with credentials, and with "Connection: close", that
  // the engine answers with an interim `status` before its 200 "final" (the
  // gateway alone relays to an engine).
  std::function<std::string(int status)> interim = {};
  // The head of an HTTP/1.0 request with credentials for the engine's "/stream"
  // with `query`: an answer that the connection's close delimits (the gateway
  // alone).
  std::function<std::string(const std::string& query)> streamed = {};
};

// A row's listener, made for the row with `head_limit` for its request heads (and
// its TLS handshakes).
struct RowListener {
  RowListener(bool tls, std::uint16_t engine, std::uint16_t wedged, Clock::duration head_limit) {
    if (tls) {
      TlsServeLimits limits;
      limits.tls_handshake_timeout = head_limit;
      limits.header_read_timeout = head_limit;
      gw.emplace(engine, nullptr, limits, nullptr, std::vector<std::uint16_t>{wedged});
    } else {
      PlainServeLimits limits;
      limits.header_read_timeout = head_limit;
      peer_files.emplace(limits);
    }
  }
  std::optional<TlsGateway> gw;
  std::optional<PeerFileListener> peer_files;
};

Facing facing(RowListener& l, std::uint16_t engine, std::uint16_t wedged) {
  if (l.gw) {
    auto& gw = *l.gw;
    const std::string auth = "Authorization: Bearer data-secret\r\n";
    return Facing{
        "data_gateway",
        true,
        kGatewayPort,
        data_gateway_counters(),
        data_gateway_max_connections(),
        [engine, auth](const std::string& version, const std::string& extra) {
          return fmt::format("GET /engine/{}/v1/models HTTP/{}\r\nHost: a\r\n{}{}\r\n", engine, version, auth, extra);
        },
        fmt::format("GET /engine/{}/v1/models HTTP/1.1\r\nHost: a\r\n\r\n", engine),
        fmt::format("POST /engine/{}/echo HTTP/1.1\r\nHost: a\r\n{}Transfer-Encoding: chunked\r\n\r\n", engine, auth),
        fmt::format("GET /engine/{}/hold HTTP/1.1\r\nHost: a\r\n{}\r\n", wedged, auth),
        [&gw](const std::string& from) {
          return gw.status(kRelayAuth + " --interface " + from + " " + gw.url("/v1/models")) == "200";
        },
        &data_gateway_shared(),
        [engine, auth](int status) {
          return fmt::format("GET /engine/{}/interim?status={} HTTP/1.1\r\nHost: a\r\n{}Connection: close\r\n\r\n",
                             engine, status, auth);
        },
        [engine, auth](const std::string& query) {
          return fmt::format("GET /engine/{}/stream?{} HTTP/1.0\r\nHost: a\r\n{}\r\n", engine, query, auth);
        }};
  }
  auto& files = *l.peer_files;
  const std::string auth = "Authorization: Bearer " + PeerFileListener::grant("node-hostile") + "\r\n";
  const std::string get = fmt::format("GET {} HTTP/", PeerFileListener::kFilePath);
  return Facing{
      "model_transfer",
      false,
      PeerFileListener::kPort,
      model_transfer_counters(),
      model_transfer_max_connections(),
      [get, auth](const std::string& version, const std::string& extra) {
        return get + version + "\r\nHost: a\r\n" + auth + extra + "\r\n";
      },
      get + "1.1\r\nHost: a\r\n\r\n",
      get + "1.1\r\nHost: a\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
      get + "1.1\r\nHost: a\r\n" + auth + "\r\n",
      [&files](const std::string& from) { return files.fetch_whole("--interface " + from); },
      &model_transfer_shared()};
}

// Connections from ten addresses of ten networks, each as many as its share lets
// it hold; each sends `first` (none: nothing at all) and reads its answer.
std::vector<std::unique_ptr<HostileConnection>> from_ten_addresses(const Facing& f, std::uint64_t each,
                                                                   const std::string& first) {
  std::vector<std::unique_ptr<HostileConnection>> flood;
  for (int a = 10; a < 20; ++a) {
    for (std::uint64_t i = 0; i < each; ++i) {
      // Idle sockets stay below TLS: they never start a handshake.
      auto c = std::make_unique<HostileConnection>(f.tls && !first.empty(), f.port, fmt::format("127.0.{}.1", a));
      if (!first.empty() && c->connected() && c->send(first)) c->read_answer();
      flood.push_back(std::move(c));
    }
  }
  return flood;
}

// A chunked request with credentials whose body framing (`start`, then `filler`
// without end) never ends: cut off with a 400 in the listener's error body.
void expect_endless_framing_refused(const Facing& f, const std::string& start, char filler) {
  HostileConnection c(f.tls, f.port);
  EXPECT_TRUE(c.send_without_end(f.chunked + start, filler));
  const auto answer = c.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find(R"("type":"gateway_error")"), std::string::npos) << answer;
}

// An inference stream held open for a row (or not): bulk transfers pause while it is.
struct InferenceStreamHeld {
  explicit InferenceStreamHeld(bool hold) : held(hold) {
    if (held) traffic::begin_inference_stream();
  }
  ~InferenceStreamHeld() {
    if (held) traffic::release_inference_stream();
  }
  InferenceStreamHeld(const InferenceStreamHeld&) = delete;
  InferenceStreamHeld& operator=(const InferenceStreamHeld&) = delete;
  bool held;
};

// A flood from `addresses` that comes back as fast as the listener ends it, for
// as long as it lives: each address keeps `each` connections, and opens a new one
// as soon as one of its own is ended, so that every connection the listener admits
// for it, once the flood holds every place it may, ends another connection. Every
// other address (or, with `Asking::every_other_connection`, every other connection
// of each address) stays silent (below TLS on the gateway); the rest ask what costs
// nothing (a 401, the probe's 204). At most ten threads share the addresses.
class ChurnFlood {
 public:
  enum class Asking { every_other_address, every_other_connection };
  ChurnFlood(const Facing& f, const std::vector<std::string>& addresses, std::uint64_t each,
             Asking asking = Asking::every_other_address) {
    const std::size_t threads = std::min<std::size_t>(10, addresses.size());
    std::vector<std::vector<Slot>> shares(threads);
    for (std::size_t a = 0; a < addresses.size(); ++a) {
      for (std::uint64_t i = 0; i < each; ++i) {
        const bool asks = (asking == Asking::every_other_address ? a : i) % 2 == 1;
        shares[a % threads].push_back({addresses[a], asks, nullptr});
      }
    }
    for (auto& share : shares) {
      threads_.emplace_back([this, &f, share = std::move(share)]() mutable { churn(f, share); });
    }
  }
  ~ChurnFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  ChurnFlood(const ChurnFlood&) = delete;
  ChurnFlood& operator=(const ChurnFlood&) = delete;

 private:
  // One connection the flood keeps: its address, whether it asks, and the
  // connection now.
  struct Slot {
    std::string from;
    bool asks;
    std::unique_ptr<HostileConnection> c;
  };

  void churn(const Facing& f, std::vector<Slot>& held) {
    while (!stop_) {
      for (auto& [from, asks, c] : held) {
        if (stop_) break;
        if (c && !c->ended_within(0ms)) continue;
        c = std::make_unique<HostileConnection>(f.tls && asks, f.port, from);
        if (asks && c->connected() && c->send(f.unauthorized)) c->read_answer();
      }
      // Until one of them is ended (or a moment passed, to look at `stop_`).
      std::vector<pollfd> ends;
      for (const auto& slot : held) {
        if (slot.c) ends.push_back({slot.c->fd(), POLLRDHUP, 0});
      }
      ::poll(ends.data(), ends.size(), 20);
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A caller from `from`, connected and silent (once `counted` says the listener
// holds it) while every place of the connections still opening could change
// hands twice, and then served.
void expect_silent_caller_served(const Facing& f, const std::string& from,
                                 const std::function<bool(HostileConnection&)>& counted) {
  HostileConnection caller(f.tls, f.port, from);
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(gateway_eventually([&] { return counted(caller); }));
  const std::uint64_t ended_before = f.counters->rejected_connections.load();
  ASSERT_TRUE(gateway_eventually([&] {
    return f.counters->rejected_connections.load() - ended_before >= 2 * opening_limit(f.max_connections);
  }));
  ASSERT_TRUE(caller.send(f.authorized("1.1", "")));
  const auto answer = caller.read_until("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

// Room for both ends of `connections` connections in this process's descriptors.
void room_for_both_ends(std::uint64_t connections) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 2 * connections + 1024));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

// The most sockets the listener on `port` held at once while `act` ran, looked
// at every few milliseconds.
std::size_t most_accepted_sockets_during(std::uint16_t port, const std::function<void()>& act) {
  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::thread looking([&] {
    while (!done) {
      most = std::max(most, accepted_sockets(port));
      std::this_thread::sleep_for(5ms);
    }
  });
  act();
  done = true;
  looking.join();
  return std::max(most, accepted_sockets(port));
}

struct HostileRow {
  const char* name;
  std::function<void(const Facing&)> act;
  // The head limit of the row's listener: short only where the row waits for it.
  Clock::duration head_limit = 300s;
};

// Each row is one kind of hostile or old client; after it, both listeners must be
// back at rest and serving: the process's memory within its bound, permits,
// descriptors and bulk transfers back within seconds, and an authenticated caller
// from another address served. A new kind of client is one more row.
TEST(HostileClientsInside, DISABLED_EveryRowLeavesTheListenersServing) {
  RelayEngine engine;
  WedgedEngine wedged;
  const std::vector<HostileRow> rows = {
      {"an endless head field",
       [](const Facing& f) {
         HostileConnection c(f.tls, f.port);
         const auto request = f.authorized("1.1", "");
         EXPECT_TRUE(c.send_without_end(request.substr(0, request.find("\r\n")) + "\r\nX-Endless: ", 'a'));
         EXPECT_TRUE(c.read_answer().starts_with("HTTP/1.1 431 "));
       }},
      {"an endless chunk-size line", [](const Facing& f) { expect_endless_framing_refused(f, "1;ext=", 'b'); }},
      {"an endless trailer field",
       [](const Facing& f) { expect_endless_framing_refused(f, "1\r\nx\r\n0\r\nX-Trailer: ", 'c'); }},
      {"a byte every second",
       [](const Facing& f) {
         HostileConnection c(f.tls, f.port);
         const std::string head = f.authorized("1.1", "X-Slow: " + std::string(100, 's') + "\r\n");
         // A byte a second, until the listener ends the connection: the wait between
         // two bytes ends as soon as it does.
         std::size_t sent = 0;
         bool ended = false;
         while (!ended && sent < head.size() && c.send(head.substr(sent, 1))) {
           ++sent;
           ended = c.ended_within(1000ms);
         }
         // Cut off at the head limit, long before the head was whole.
         EXPECT_LT(sent, head.size() / 2);
       },
       3s},
      {"idle sockets from ten addresses",
       [](const Facing& f) {
         const auto flood = from_ten_addresses(f, per_source_opening_limit(f.max_connections), "");
         EXPECT_TRUE(f.served("127.0.0.200"));
       }},
      {"cheap 401s from ten addresses",
       [](const Facing& f) {
         const auto flood = from_ten_addresses(f, per_source_limit(f.max_connections), f.unauthorized);
         EXPECT_TRUE(f.served("127.0.0.200"));
       }},
      {"a pipeline past the socket buffers, then exit",
       [](const Facing& f) {
         // On the model-transfer listener the answer waits for the end of a pause.
         std::optional<std::function<void()>> pause;
         if (!f.tls) {
           traffic::begin_inference_stream();
           pause.emplace([] { traffic::release_inference_stream(); });
         }
         {
           HostileConnection c(f.tls, f.port);
           ASSERT_TRUE(c.send(f.held));
           ASSERT_TRUE(gateway_eventually([&] { return f.counters->active_connections.load() == 1; }));
           // The file's head comes before its pause.
           if (!f.tls) {
             EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
           }
           const std::string next = f.chunked + fmt::format("{:x}\r\n", 400'000) + std::string(400'000, 'p') + "\r\n";
           for (int i = 0; i < 16 && c.send(next); ++i) {
           }
           // Nothing left unread on its side: its close is a FIN, queued behind
           // what it sent, not a reset.
           c.drop_unread();
         }  // gone, its last requests unread
         EXPECT_TRUE(gateway_eventually([&] { return f.counters->active_connections.load() == 0; }));
         if (pause) (*pause)();
       }},
      {"a half-close after two requests",
       [](const Facing& f) {
         // On the gateway over each TLS version: a TLS 1.2 client is probed
         // otherwise than a TLS 1.3 one.
         for (const bool tls12 : {false, true}) {
           if (tls12 && !f.tls) break;
           SCOPED_TRACE(tls12 ? "TLS 1.2" : "any version");
           HostileConnection c(f.tls, f.port, {}, tls12);
           ASSERT_TRUE(c.send(f.authorized("1.1", "") + f.authorized("1.1", "")));
           c.end_sending();
           for (int i = 0; i < 2; ++i) {
             const auto answer = f.tls ? c.read_until("\r\n0\r\n\r\n") : c.read_answer();
             EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << i << ": " << answer.substr(0, 300);
             if (f.tls) {
               EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n")) << i << ": " << answer;
             } else {
               EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, PeerFileListener::kSize) << i;
             }
           }
         }
       }},
      {"HTTP/1.0 without keep-alive",
       [](const Facing& f) {
         HostileConnection c(f.tls, f.port);
         ASSERT_TRUE(c.send(f.authorized("1.0", "")));
         const auto answer = c.read_to_end();
         const auto head = ascii_lower(answer.substr(0, answer.find("\r\n\r\n") + 4));
         EXPECT_TRUE(head.starts_with("http/1.1 200 ")) << answer;
         EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << answer;
         const auto body = answer.substr(head.size());
         if (f.tls) {
           EXPECT_TRUE(nlohmann::json::accept(body)) << answer;
         } else {
           EXPECT_EQ(body.size(), PeerFileListener::kSize);
         }
       }},
      {"HTTP/1.0 with keep-alive",
       [](const Facing& f) {
         HostileConnection c(f.tls, f.port);
         for (int i = 0; i < 2; ++i) {
           ASSERT_TRUE(c.send(f.authorized("1.0", "Connection: keep-alive\r\n")));
           const auto answer = c.read_answer();
           const auto head = ascii_lower(answer.substr(0, answer.find("\r\n\r\n") + 4));
           EXPECT_TRUE(head.starts_with("http/1.1 200 ")) << i << ": " << head;
           EXPECT_NE(head.find("connection: keep-alive\r\n"), std::string::npos) << i << ": " << head;
           EXPECT_NE(head.find("content-length: "), std::string::npos) << i << ": " << head;
         }
       }},
      {"a TLS 1.2 client that sends its request, then a FIN, and exits while its answer waits",
       [](const Facing& f) {
         // On the gateway the answer waits for an engine that never answers, the
         // inference stream of the request pausing bulk transfers meanwhile; on the
         // model-transfer listener, for the end of a pause the row holds.
         InferenceStreamHeld pause(!f.tls);
         {
           HostileConnection c(f.tls, f.port, {}, true);
           ASSERT_TRUE(c.connected());
           ASSERT_TRUE(c.send(f.held));
           ASSERT_TRUE(gateway_eventually([&] {
             return f.counters->active_connections.load() == 1 &&
                    traffic::current_transfer_allowance() == traffic::TransferAllowance::paused();
           }));
           // The file's head comes before its pause.
           if (!f.tls) {
             EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
           }
           // What came before is read first: a probe the listener sends after the
           // FIN then stays unread, as a client that is gone never reads it, and
           // its close answers it with a reset.
           c.drop_unread();
           c.end_sending();
         }  // gone: its socket closed behind the FIN
         // Let go within seconds: formerly the gateway held the connection (in
         // CLOSE-WAIT), the engine's work and the pause of bulk transfers until TCP
         // keepalive found the socket gone, about two minutes later.
         EXPECT_TRUE(gateway_eventually([&] { return f.counters->active_connections.load() == 0; }, 400));
         if (f.tls) {
           EXPECT_TRUE(gateway_eventually(
               [] { return traffic::current_transfer_allowance() == traffic::TransferAllowance::unrestricted(); }, 400));
         }
       }},
      {"a client that sends its request, then a FIN, reads the probe, and exits while its answer waits",
       [](const Facing& f) {
         // The answer waits as in the row before. On the gateway over TLS 1.3 and
         // over TLS 1.2 with each kind of cipher (the probe a key update or an
         // empty record); on the model-transfer listener the probe is a byte of
         // the file.
         InferenceStreamHeld pause(!f.tls);
         struct Client {
           const char* name;
           net::TlsContextPtr tls;  // none: plain TCP
         };
         std::vector<Client> clients = {{"plain", nullptr}};
         if (f.tls) {
           clients = {
               {"TLS 1.3", hostile_tls_context(false)},
               {"TLS 1.2, ChaCha20-Poly1305",
                tls12_context_offering("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")},
               {"TLS 1.2, AES-256-GCM", tls12_context_offering("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384")},
           };
         }
         for (const auto& client : clients) {
           SCOPED_TRACE(client.name);
           {
             auto c = client.tls ? std::make_unique<HostileConnection>(client.tls, f.port)
                                 : std::make_unique<HostileConnection>(false, f.port);
             ASSERT_TRUE(c->connected());
             ASSERT_TRUE(c->send(f.held));
             ASSERT_TRUE(gateway_eventually([&] {
               return f.counters->active_connections.load() == 1 &&
                      traffic::current_transfer_allowance() == traffic::TransferAllowance::paused();
             }));
             if (!f.tls) {
               EXPECT_TRUE(c->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
             }
             c->drop_unread();
             c->end_sending();
             // The probe its FIN brings is read, as a client still waiting for its
             // answer reads it: the socket holds nothing unread when it closes.
             pollfd p{c->fd(), POLLIN, 0};
             ASSERT_EQ(::poll(&p, 1, 60'000), 1);
             c->drop_unread();
           }  // gone later: its socket closed, with nothing to say so
           // Let go within seconds: formerly held (in CLOSE-WAIT) with the engine's
           // work and the pause of bulk transfers until TCP keepalive found the
           // socket gone, about two minutes later.
           EXPECT_TRUE(gateway_eventually([&] { return f.counters->active_connections.load() == 0; }, 400));
           if (f.tls) {
             EXPECT_TRUE(gateway_eventually(
                 [] { return traffic::current_transfer_allowance() == traffic::TransferAllowance::unrestricted(); },
                 400));
           }
         }
       }},
      {"an engine's interim answers, a 101 among them, before its 200",
       [](const Facing& f) {
         if (!f.interim) return;  // the model-transfer listener relays to no engine
         // The gateway drops Upgrade from every relayed request: no engine asked to
         // switch protocols answers 101, and one that does anyway is passed over as
         // any interim answer, its 200 relayed (formerly the 101 was, as the answer).
         for (const int status : {101, 100, 103}) {
           HostileConnection c(f.tls, f.port);
           ASSERT_TRUE(c.send(f.interim(status)));
           const auto answer = c.read_to_end();
           EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << status << ": " << answer;
           EXPECT_NE(answer.find("\r\n5\r\nfinal\r\n0\r\n\r\n"), std::string::npos) << status << ": " << answer;
         }
       }},
      {"a malformed chunk size",
       [](const Facing& f) {
         // The client framed its body wrongly: a 400 in the listener's error body
         // (the gateway formerly blamed the engine with a 502).
         HostileConnection c(f.tls, f.port);
         ASSERT_TRUE(c.send(f.chunked + "zz\r\nhello\r\n0\r\n\r\n"));
         const auto answer = c.read_answer();
         EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
         EXPECT_NE(answer.find(R"("type":"gateway_error")"), std::string::npos) << answer;
         // The gateway says that it ends the connection after its answer.
         if (f.tls) {
           EXPECT_EQ(c.read_to_end(), "");
           EXPECT_TRUE(c.close_notify_came());
         }
       }},
      {"an answer that the close delimits, whole or cut short",
       [](const Facing& f) {
         if (!f.streamed) return;  // no engine behind the model-transfer listener
         // An HTTP/1.0 client gets a body of unknown length delimited by the close:
         // only a close_notify before the FIN tells it whole from cut (by the engine
         // failing mid-body, or by a FIN that an attacker on the path put in at a
         // record's end). Formerly every connection ended with a bare FIN.
         std::string whole;
         for (int i = 0; i < 2000; ++i) whole += fmt::format("piece {}\n", i);
         for (const bool tls12 : {false, true}) {
           for (const bool cut : {false, true}) {
             SCOPED_TRACE(fmt::format("{}, {}", tls12 ? "TLS 1.2" : "TLS 1.3", cut ? "cut short" : "whole"));
             HostileConnection c(true, f.port, {}, tls12);
             ASSERT_TRUE(c.send(f.streamed(fmt::format("n=2000&cut={}", cut ? 1 : 0))));
             const auto answer = c.read_to_end();
             const auto head_end = answer.find("\r\n\r\n");
             ASSERT_NE(head_end, std::string::npos) << answer;
             const auto head = ascii_lower(answer.substr(0, head_end + 4));
             EXPECT_TRUE(head.starts_with("http/1.1 200 ")) << head;
             EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
             EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
             const auto body = answer.substr(head_end + 4);
             if (cut) {
               EXPECT_TRUE(whole.starts_with(body)) << body.size();
             } else {
               EXPECT_EQ(body, whole);
             }
             EXPECT_EQ(c.close_notify_came(), !cut);
           }
         }
       }},
      {"a connection left idle after its answer until the head limit",
       [](const Facing& f) {
         if (!f.tls) return;
         for (const bool tls12 : {false, true}) {
           SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
           HostileConnection c(true, f.port, {}, tls12);
           ASSERT_TRUE(c.send(f.authorized("1.1", "")));
           EXPECT_TRUE(c.read_until("\r\n0\r\n\r\n").starts_with("HTTP/1.1 200 "));
           // The gateway ends the idle connection, and says so.
           EXPECT_EQ(c.read_to_end(), "");
           EXPECT_TRUE(c.close_notify_came());
         }
       },
       3s},
      {"ALPN offers of HTTP/1.0, HTTP/1.1 and HTTP/2 alone",
       [](const Facing& f) {
         if (!f.tls) return;
         struct Offer {
           const char* name;
           std::string protocols;  // ALPN's wire form
           bool served;
         };
         const std::vector<Offer> offers = {
             {"http/1.0", std::string("\x08http/1.0"), true},
             {"http/1.1", std::string("\x08http/1.1"), true},
             {"h2 and http/1.0", std::string("\x02h2\x08http/1.0"), true},
             // Formerly refused in the handshake ("no application protocol") like h2.
             {"h2", std::string("\x02h2"), false},
         };
         for (const auto& offer : offers) {
           SCOPED_TRACE(offer.name);
           auto ctx = *net::make_tls_client_context();
           ASSERT_EQ(SSL_CTX_set_alpn_protos(ctx->native_handle(),
                                             reinterpret_cast<const unsigned char*>(offer.protocols.data()),
                                             static_cast<unsigned>(offer.protocols.size())),
                     0);
           HostileConnection c(ctx, f.port);
           EXPECT_EQ(c.connected(), offer.served);
           if (!offer.served || !c.connected()) continue;
           ASSERT_TRUE(c.send(f.authorized("1.0", "")));
           const auto answer = c.read_to_end();
           EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
           EXPECT_TRUE(c.close_notify_came());
         }
       }},
      {"half-sent request heads from one address, four times the listener's places",
       [](const Facing& f) {
         // Each connection sends the start of a head and waits; admission ends the
         // quietest of the address as each new one comes. One ended is closed at
         // once, whatever it was reading: formerly one ended in the middle of a
         // plain head kept its socket until the head limit, so such a flood held
         // a descriptor per connection it ever made.
         const std::uint64_t count = 4 * f.max_connections;
         room_for_both_ends(count);
         if (testing::Test::HasFatalFailure()) return;
         const std::uint64_t began = f.counters->rejected_connections.load();
         const auto request = f.authorized("1.1", "");
         const std::string half = request.substr(0, request.find("\r\n") + 2) + "Host: x\r\n";
         std::vector<std::unique_ptr<HostileConnection>> flood;
         for (std::uint64_t i = 0; i < count; ++i) {
           flood.push_back(std::make_unique<HostileConnection>(f.tls, f.port, "127.7.0.2"));
           if (flood.back()->connected()) flood.back()->send(half);
         }
         ASSERT_TRUE(gateway_eventually([&] {
           return f.counters->active_connections.load() + f.counters->rejected_connections.load() - began >= count;
         }));
         std::size_t held = 0;
         EXPECT_TRUE(gateway_eventually([&] {
           held = accepted_sockets(f.port);
           return held <= per_source_opening_limit(f.max_connections);
         })) << held << " sockets held for " << per_source_opening_limit(f.max_connections) << " places";
       }},
      {"a connect and reset churn from four addresses",
       [](const Facing& f) {
         // Four hosts connect and reset at once, again and again, every other
         // connection after the start of a head: what the listener holds at any
         // moment stays within its places and those still being closed (formerly
         // the accept loop took connections however many were still unwinding).
         constexpr int kPerAddress = 1500;
         room_for_both_ends(4 * 64);
         if (testing::Test::HasFatalFailure()) return;
         const std::string half = "GET / HTTP/1.1\r\nHost: x\r\n";
         const std::size_t most = most_accepted_sockets_during(f.port, [&] {
           std::vector<std::thread> hosts;
           for (int a = 0; a < 4; ++a) {
             hosts.emplace_back([&f, &half, a] {
               for (int i = 0; i < kPerAddress; ++i) {
                 const int fd = idle_connection(fmt::format("127.6.{}.1", a), f.port);
                 if (i % 2 == 1) ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
                 const linger reset{1, 0};
                 ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                 ::close(fd);
               }
             });
           }
           for (auto& h : hosts) h.join();
         });
         // Its places, as many still being closed, and the few in the accept loop's
         // hands (one taken, one refused) at the moment of a look.
         EXPECT_LE(most, 2 * f.max_connections + 4);
       }},
      {"a flood from ten addresses that comes back as fast as it is ended",
       [](const Facing& f) {
         std::vector<std::string> ten;
         for (int a = 0; a < 10; ++a) ten.push_back(fmt::format("127.0.{}.1", 30 + a));
         ChurnFlood flood(f, ten, per_source_opening_limit(f.max_connections));
         ASSERT_TRUE(gateway_eventually([&] { return f.shared->opening->available() == 0; }));
         // A caller from another address, connected (its handshake done on the
         // gateway) and silent while every place of those still opening changes
         // hands twice: formerly it was ended as soon as it was the quietest.
         const std::string from = "127.0.0.201";
         expect_silent_caller_served(f, from, [&](HostileConnection&) {
           return f.shared->opening_sources->held(from) == 1;
         });
       }},
      {"a flood over 200 addresses of one network that comes back as fast as it is ended",
       [](const Facing& f) {
         // One connection from each address of 127.1.2.0/24 but a few: any host on
         // a LAN can take that many addresses of its network.
         std::vector<std::string> lan;
         for (int a = 1; a <= 200; ++a) lan.push_back(fmt::format("127.1.2.{}", a));
         const std::uint64_t flood_began = f.counters->rejected_connections.load();
         ChurnFlood flood(f, lan, 1);
         // Every place the flood may hold is held: each newcomer of it ends one.
         ASSERT_TRUE(gateway_eventually([&] {
           return f.counters->rejected_connections.load() - flood_began >= opening_limit(f.max_connections);
         }));
         // A caller from another network, connected (its handshake done on the
         // gateway) and silent while every place of those still opening could have
         // changed hands twice: formerly, its address holding as many places as
         // any of the flood's, it was ended as soon as it was the quietest.
         const std::string from = "127.9.9.9";
         expect_silent_caller_served(f, from, [&](HostileConnection& caller) {
           return f.shared->sources->held(from) == 1 || caller.ended_within(0ms);
         });
       }},
      {"a flood over 200 addresses of the network of a peer with its certificate",
       [](const Facing& f) {
         if (!f.tls) return;  // no certificates on the model-transfer listener
         // A peer of the fleet shares its /24 with the flood; its handshake with a
         // certificate of the node's CA proves who sends the connection, which is
         // then never ended to make room, silent as it stays (formerly it was ended
         // as soon as it was the quietest of its network's busiest addresses).
         auto tls = *net::make_tls_client_context();
         const auto& peer = gateway_pki().at("peer");
         ASSERT_EQ(SSL_CTX_use_certificate_file(tls->native_handle(), peer.cert_path.c_str(), SSL_FILETYPE_PEM), 1);
         ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls->native_handle(), peer.key_path.c_str(), SSL_FILETYPE_PEM), 1);
         HostileConnection caller(tls, f.port, "127.1.3.250");
         ASSERT_TRUE(caller.connected());
         // Proved by its handshake alone: no longer among those still opening.
         ASSERT_TRUE(gateway_eventually([&] {
           return f.counters->active_connections.load() == 1 && f.shared->opening_sources->held("127.1.3.250") == 0;
         }));
         std::vector<std::string> lan;
         for (int a = 1; a <= 200; ++a) lan.push_back(fmt::format("127.1.3.{}", a));
         const std::uint64_t ended_before = f.counters->rejected_connections.load();
         ChurnFlood flood(f, lan, 1);
         ASSERT_TRUE(gateway_eventually([&] {
           return f.counters->rejected_connections.load() - ended_before >= 2 * opening_limit(f.max_connections);
         }));
         EXPECT_FALSE(caller.ended_within(0ms));
         ASSERT_TRUE(caller.send(f.authorized("1.1", "")));
         const auto answer = caller.read_until("\r\n\r\n");
         EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
       }},
      {"a flood from one address of the caller's own network that comes back as fast as it is ended",
       [](const Facing& f) {
         // One host of the caller's /24 with one address, one connection over its
         // network's share of those still opening, half of them asking (over TLS on
         // the gateway) and half silent: formerly, its network's share full, each
         // newcomer of the flood ended the quietest connection of the network, and
         // that was the caller's as soon as the caller was the oldest there.
         const std::string flood_from = "127.8.0.2";
         const std::uint64_t share = per_source_opening_limit(f.max_connections);
         const std::uint64_t flood_began = f.counters->rejected_connections.load();
         ChurnFlood flood(f, {flood_from}, share + 1, ChurnFlood::Asking::every_other_connection);
         ASSERT_TRUE(gateway_eventually([&] {
           return f.shared->opening_sources->held(flood_from) == share &&
                  f.counters->rejected_connections.load() - flood_began >= share;
         }));
         // A caller of the same network, connected (its handshake done on the
         // gateway) and silent while the flood ends its own connections again and
         // again, then served.
         const std::string from = "127.8.0.1";
         expect_silent_caller_served(f, from, [&](HostileConnection& caller) {
           return f.shared->sources->held(from) == 1 || caller.ended_within(0ms);
         });
         // And callers one after the other, each with its handshake and request as
         // a client makes them: relays with the data token, peer files with a grant.
         for (int i = 0; i < 8; ++i) EXPECT_TRUE(f.served(from)) << i;
         // The flood is still there: the callers were served beside it.
         EXPECT_GE(f.shared->sources->held(flood_from), 1u);
       }},
  };
  for (const auto& row : rows) {
    for (const bool tls : {true, false}) {
      RowListener listener(tls, engine.port(), wedged.port(), row.head_limit);
      const Facing f = facing(listener, engine.port(), wedged.port());
      SCOPED_TRACE(fmt::format("{} against {}", row.name, f.name));
      ASSERT_TRUE(gateway_eventually([&] { return f.counters->active_connections.load() == 0; }));
      const std::uint64_t memory = reset_peak_memory();
      row.act(f);
      const std::uint64_t peak = status_bytes("VmHWM:");
      EXPECT_LE(peak - std::min(peak, memory), kMemoryGrowthBound) << "peak " << peak << ", start " << memory;
      EXPECT_TRUE(gateway_eventually([&] {
        return data_gateway_counters()->active_connections.load() == 0 &&
               model_transfer_counters()->active_connections.load() == 0;
      })) << data_gateway_counters()->active_connections.load() << " "
          << model_transfer_counters()->active_connections.load();
      EXPECT_TRUE(gateway_eventually([&] { return accepted_sockets(f.port) == 0; })) << accepted_sockets(f.port);
      EXPECT_TRUE(gateway_eventually([] {
        return traffic::current_transfer_allowance() == traffic::TransferAllowance::unrestricted();
      }));
      EXPECT_TRUE(f.served("127.0.0.250"));
    }
  }
}

// Careless clients, a wedged engine and hostile neighbours, in four groups: each
// runs in a network namespace of its own, within its own limit, so that a loaded
// machine slowing one group down costs no other group its time.
TEST(DataGatewayHardening, ClientsThatLeaveLetGoAtOnce) {
  test::TestNetns ns("dgwleave");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "DataGatewayLeavingClientsInside.DISABLED_*");
}

TEST(DataGatewayHardening, BodiesStayWithinTheirBudget) {
  test::TestNetns ns("dgwbody");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "DataGatewayBodiesInside.DISABLED_*");
}

TEST(DataGatewayHardening, FloodsLeaveRoomForCallers) {
  test::TestNetns ns("dgwflood");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "DataGatewayFloodsInside.DISABLED_*");
}

TEST(DataGatewayHardening, RequestsAreCheckedAsTheyCome) {
  test::TestNetns ns("dgwcheck");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "DataGatewayRequestChecksInside.DISABLED_*");
}

// Small listeners, so that the floods of the table's rows fill them in a moment.
TEST(HostileClients, EveryRowLeavesTheListenersServing) {
  test::EnvGuard env;
  env.set("GPUZ_DATA_GATEWAY_MAX_CONNS", "64");
  env.set("GPUZ_MODEL_TRANSFER_MAX_CONNS", "32");
  test::TestNetns ns("hostile");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "HostileClientsInside.DISABLED_*");
}

TEST(DataGateway, ServesInItsOwnNetwork) {
  test::TestNetns ns("dgw");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "DataGatewayInside.DISABLED_*");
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
