// The model-transfer listener driven from outside: real sockets, curl as the
// fetching peer, in a network namespace of the test's own.
#include "gateway.hpp"

#include "base/clock.hpp"
#include "base/descriptors.hpp"
#include "base/task_group.hpp"
#include "gateway/credential_notifiers.hpp"
#include "modules/model_transfer.hpp"
#include "modules/model_transfer/probe.hpp"
#include "support/standins/file_peer.hpp"
#include "support/log_capture.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kListenerSecret = "listener-secret";
constexpr const char* kNode = "node-serving";
constexpr const char* kRev = "89abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint16_t kPort = 18301;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

void write_identity(const fs::path& dir, const std::string& worker_id) {
  fs::create_directories(dir);
  put(dir / "identity.json",
      fmt::format(R"({{"worker_id":"{}","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
                  R"("spki_pin":"pin","controller_url":"wss://controller:8443/ws/worker"}})",
                  worker_id));
  for (const char* f : {"key.pem", "cert.pem", "ca.pem"}) put(dir / f, "-----BEGIN X-----\n-----END X-----\n");
}

std::string status_field(const char* key) { return modules::model_transfer_status_reply()[key].dump(); }

// Polls a condition up to `tries` times, 50 ms apart (30 s by default: each poll
// may start a curl, slow on a loaded machine).
template <class F>
bool eventually(F f, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::string sh(const std::string& command) {
  test::ProcessOptions o;
  o.own_netns = false;
  o.timeout_seconds = 120;
  auto r = test::run_process({"sh", "-c", command}, o);
  return r.out;
}

class Node {
 public:
  Node() {
    fs::create_directories(snap());
    put(dir_.path / "manifest.json",
        fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                    R"("peerServe":{{"enabled":true,"maxSessions":1}}}})",
                    (dir_.path / "cache").string()));
  }
  ~Node() { stop(); }
  fs::path identity() const { return dir_.path / "identity"; }
  fs::path snap() const { return dir_.path / "cache" / "hub" / "models--org--name" / "snapshots" / kRev; }
  fs::path manifest() const { return dir_.path / "manifest.json"; }

  ModelTransferListenerOptions options() {
    ModelTransferListenerOptions o;
    o.identity_dir = identity();
    o.manifest_path = manifest();
    o.connections = connections_;
    o.port = [] { return kPort; };
    o.identity_retry = 100ms;
    o.bind_retry = 100ms;
    // Shortened, but well longer than the pauses of a rate-limited curl (it reads a
    // socket buffer's worth at once and then sleeps), even on a loaded machine.
    o.limits.stall_limit = 15s;
    return o;
  }
  TaskHandle start(ModelTransferListenerOptions o) { return connections_->spawn("listener", run_model_transfer_listener(std::move(o))); }
  TaskHandle start() { return start(options()); }
  void stop() { block_on(connections_->close()); }

  std::string grant(const std::string& dest, const std::string& secret = kListenerSecret) const {
    nlohmann::json g = {{"sourceNodeId", kNode}, {"destNodeId", dest},           {"kind", "models"},
                        {"hfRepo", "org/name"},  {"revision", kRev},             {"expiresAt", epoch_millis_now() + 3600000}};
    return test::python_data_token(secret, g.dump());
  }
  // The status curl got; the body goes to `out`.
  std::string curl(const std::string& args, const std::string& out = "/dev/null") const {
    return sh(fmt::format("curl -s -o {} -w '%{{http_code}}' {} 2>/dev/null", out, args));
  }
  std::string url(const std::string& file) const {
    return fmt::format("http://127.0.0.1:{}/files/models/models--org--name/{}", kPort, file);
  }

  test::TempDir dir_;
  std::shared_ptr<TaskGroup> connections_ = std::make_shared<TaskGroup>();
};

bool ready() { return modules::model_transfer_status_reply()["state"] == "ready"; }

// This test's listener answers (the published state may still be an earlier one's).
bool answering() {
  return sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/__gpuz_model_transfer_probe__",
                        kPort)) == "204";
}

TEST(ModelTransferListenerInside, DISABLED_StatesFromOutside) {
  Node n;
  auto listener = n.start();
  EXPECT_TRUE(eventually([] {
    auto s = modules::model_transfer_status_reply();
    return s["state"] == "waiting_for_credentials" && s["configuredPort"] == kPort;
  }));
  EXPECT_EQ(status_field("boundPort"), "null");

  // A token without an identity: "starting" with the reason.
  fs::create_directories(n.identity());
  put(n.identity() / "model_transfer_token", "tok\n");
  EXPECT_TRUE(eventually([] {
    auto d = modules::model_transfer_status_reply()["detail"];
    return d.is_string() && d.get<std::string>().starts_with("worker identity unavailable: ");
  })) << modules::model_transfer_status_reply().dump();
  EXPECT_EQ(status_field("state"), "\"starting\"");

  // The port held by someone else: "bind_failed", then "ready" once it is free.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  write_identity(n.identity(), kNode);
  EXPECT_TRUE(eventually([] { return modules::model_transfer_status_reply()["state"] == "bind_failed"; }));
  EXPECT_EQ(status_field("detail"), fmt::format("\"bind 0.0.0.0:{}: Address already in use\"", kPort));
  ::close(holder);
  EXPECT_TRUE(eventually(ready));
  EXPECT_EQ(status_field("boundPort"), std::to_string(kPort));
  EXPECT_EQ(status_field("detail"), "null");
}

TEST(ModelTransferListenerInside, DISABLED_CurlFetchesRangesAndSessions) {
  Node n;
  write_identity(n.identity(), kNode);
  put(n.identity() / "model_transfer_token", kListenerSecret);
  test::write_pattern_file((n.snap() / "small.bin").string(), 3'000'001, 7);
  test::write_pattern_file((n.snap() / "big.bin").string(), 64u << 20, 9);
  n.start();
  ASSERT_TRUE(eventually(answering));
  const std::string out = (n.dir_.path / "fetched").string();

  EXPECT_EQ(n.curl(fmt::format("http://127.0.0.1:{}/__gpuz_model_transfer_probe__", kPort)), "204");
  EXPECT_EQ(n.curl(fmt::format("-I http://127.0.0.1:{}/__gpuz_model_transfer_probe__", kPort)), "404");
  EXPECT_EQ(n.curl(n.url("small.bin")), "401");
  const std::string auth = "-H 'Authorization: Bearer " + n.grant("node-a") + "'";
  EXPECT_EQ(n.curl(auth + " " + n.url("small.bin"), out), "200");
  EXPECT_EQ(test::sha256sum_of(out), test::sha256sum_of((n.snap() / "small.bin").string()));
  EXPECT_EQ(n.curl(auth + " -r 1000000-1999999 " + n.url("small.bin"), out), "206");
  EXPECT_EQ(sh("tail -c +1000001 " + (n.snap() / "small.bin").string() + " | head -c 1000000 | sha256sum"),
            sh("sha256sum < " + out));
  EXPECT_EQ(n.curl(auth + " -r 5000000-6000000 " + n.url("small.bin")), "416");
  EXPECT_EQ(n.curl(auth + " " + n.url("missing.bin")), "404");
  EXPECT_EQ(n.curl(auth + " " + n.url("a/%2e%2e/small.bin")), "403");
  // Two requests on one connection (keep-alive).
  EXPECT_EQ(n.curl(auth + " " + n.url("small.bin") + " -o /dev/null " + n.url("small.bin")), "200200");

  // A slow first node holds the only session; a second node waits until it is gone.
  const std::string pid_file = (n.dir_.path / "slow.pid").string();
  sh(fmt::format("curl -s --limit-rate 2M {} -o /dev/null {} >/dev/null 2>&1 & echo $! > {}", auth, n.url("big.bin"), pid_file));
  const int slow = std::stoi(test::slurp(pid_file));
  const std::string other = "-H 'Authorization: Bearer " + n.grant("node-b") + "'";
  EXPECT_TRUE(eventually([&] { return n.curl(other + " " + n.url("small.bin")) == "429"; }));
  EXPECT_EQ(sh(fmt::format("curl -s -D - -o /dev/null {} {} | tr -d '\\r' | grep -i retry-after", other,
                           n.url("small.bin"))),
            "retry-after: 1\n");
  ::kill(slow, SIGKILL);
  EXPECT_TRUE(eventually([&] { return n.curl(other + " " + n.url("small.bin")) == "200"; }));

  // A client that stops reading frees the session once its writes stall for the
  // (here shortened) limit.
  // It reads slowly so that it still holds the session when it is stopped.
  sh(fmt::format("curl -s --limit-rate 2M {} -o /dev/null {} >/dev/null 2>&1 & echo $! > {}", auth, n.url("big.bin"),
                 pid_file));
  const int stopped = std::stoi(test::slurp(pid_file));
  EXPECT_TRUE(eventually([&] { return n.curl(other + " " + n.url("small.bin")) == "429"; }));
  ::kill(stopped, SIGSTOP);
  EXPECT_TRUE(eventually([&] { return n.curl(other + " " + n.url("small.bin")) == "200"; }, 2400));
  ::kill(stopped, SIGKILL);
  ::kill(stopped, SIGCONT);
}

TEST(ModelTransferListenerInside, DISABLED_RestartedListenerKeepsOneWatcher) {
  Node n;
  write_identity(n.identity(), kNode);
  put(n.identity() / "model_transfer_token", kListenerSecret);
  test::write_pattern_file((n.snap() / "small.bin").string(), 1000, 3);
  auto opts = n.options();
  opts.watch_interval = std::chrono::hours(1);  // only the notifier wakes it
  auto first = n.start(opts);
  ASSERT_TRUE(eventually(answering));
  for (int i = 0; i < 2; ++i) {
    block_on(abort_and_join(first));
    first = n.start(opts);
    ASSERT_TRUE(eventually([&] { return n.curl(fmt::format("http://127.0.0.1:{}/__gpuz_model_transfer_probe__", kPort)) == "204"; }));
  }
  test::LogCapture logs("info");
  put(n.identity() / "model_transfer_token", "rotated-secret");
  model_transfer_credentials_notifier().raise();
  const std::string auth = "-H 'Authorization: Bearer " + n.grant("node-a", "rotated-secret") + "'";
  EXPECT_TRUE(eventually([&] { return n.curl(auth + " " + n.url("small.bin")) == "200"; }, 200));  // long before the hour-long interval
  EXPECT_EQ(logs.count({"model transfer token rotated"}), 1u) << logs.text();
  EXPECT_EQ(logs.text().find("rotated-secret"), std::string::npos);
}

TEST(ModelTransferListenerInside, DISABLED_ProbeOutcomes) {
  Node n;
  write_identity(n.identity(), kNode);
  put(n.identity() / "model_transfer_token", kListenerSecret);
  n.start();
  ASSERT_TRUE(eventually(answering));
  // Answers that come are waited for as long as a loaded machine may need; only the
  // case that times out on purpose uses a short limit.
  auto probe = [](std::uint16_t port, std::uint64_t timeout = 60000) {
    return block_on(modules::model_transfer::probe_model_transfer({"127.0.0.1", port, timeout}));
  };
  auto ours = probe(kPort);
  EXPECT_EQ(ours.code, "available");
  EXPECT_EQ(ours.httpStatus, 204);
  EXPECT_EQ(ours.detail, fmt::format("127.0.0.1:{} returned the model-transfer probe response", kPort));

  // Stubs, each answering one connection its own way.
  struct Stub {
    std::string answer;  // sent after the request head arrived; "" sends nothing
    bool hold;           // keep the connection open afterwards
    std::string code;
    std::optional<std::uint16_t> status;
    std::string detail;
  };
  const std::uint16_t sp = 18400;
  const std::string at = fmt::format("127.0.0.1:{}", sp);
  const std::vector<Stub> stubs = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "unexpected_http", 200,
       at + " returned 200 instead of HTTP 204"},
      {"garbage without a status line", false, "unexpected_http", std::nullopt,
       at + " returned an invalid HTTP response instead of HTTP 204"},
      {"", true, "timeout", std::nullopt, at + " did not answer within 300 ms"},
      {"HTTP/1.1 204 No Content\r\nX-Pad: " + std::string(5000, 'a'), true, "unexpected_http", std::nullopt,
       "HTTP response header from " + at + " exceeds 4096 bytes"},
  };
  for (const auto& s : stubs) {
    const std::string script = fmt::format(
        "import socket,sys,time\n"
        "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('127.0.0.1',{}));s.listen(1)\n"
        "print('up',flush=True)\n"
        "c,_=s.accept();d=b''\n"
        "while b'\\r\\n\\r\\n' not in d:\n"
        "  x=c.recv(4096)\n"
        "  if not x: break\n"
        "  d+=x\n"
        "sys.stderr.write(d.decode());c.sendall(bytes.fromhex('{}'))\n"
        "time.sleep(3 if {} else 0);c.close()\n",
        sp, [&] {
          std::string hex;
          for (unsigned char ch : s.answer) hex += fmt::format("{:02x}", ch);
          return hex;
        }(), s.hold ? "True" : "False");
    test::ProcessOptions o;
    o.own_netns = false;
    test::Daemon stub({"python3", "-c", script}, o);
    // A Python start on a loaded machine may take a while; a stub that cannot listen says why.
    ASSERT_TRUE(eventually([&] { return stub.out().find("up") != std::string::npos; }, 2400))
        << "the stub did not listen: " << stub.err();
    auto r = probe(sp, s.code == "timeout" ? 300 : 60000);
    EXPECT_EQ(r.code, s.code) << s.answer;
    EXPECT_EQ(r.httpStatus, s.status) << s.answer;
    EXPECT_EQ(r.detail, s.detail);
    EXPECT_TRUE(stub.wait_for_err(fmt::format("GET /__gpuz_model_transfer_probe__ HTTP/1.1\r\nHost: {}\r\n"
                                              "Connection: close\r\n\r\n", at), 60000))
        << stub.err();
    stub.signal(SIGKILL);
    stub.wait(5000);
  }
  // Inside a namespace with only a loopback, a name resolves to nothing or fails.
  auto unresolved = block_on(modules::model_transfer::probe_model_transfer({"peer.invalid:8301", 1, 60000}));
  EXPECT_EQ(unresolved.code, "dns_error") << unresolved.detail;
  EXPECT_TRUE(unresolved.detail.starts_with("cannot resolve [peer.invalid:8301]:1: ") ||
              unresolved.detail == "[peer.invalid:8301]:1 resolved to no address")
      << unresolved.detail;
  auto closed = probe(18499);
  EXPECT_EQ(closed.code, "connection_refused");
  EXPECT_EQ(closed.detail.rfind("cannot connect to 127.0.0.1:18499: ", 0), 0u) << closed.detail;
}

// The listener takes no connection while the process is near its limit of open
// descriptors: a connection waits in the kernel's backlog, the pause is logged,
// and once descriptors are free again it is served. (Formerly the listener took
// connections up to the limit, and the controller link found none left.)
TEST(ModelTransferListenerInside, DISABLED_ConnectionsWaitWhileDescriptorsRunShort) {
  Node n;
  write_identity(n.identity(), kNode);
  put(n.identity() / "model_transfer_token", kListenerSecret);
  test::LogCapture logs("warn");
  n.start();
  ASSERT_TRUE(eventually(answering));
  ASSERT_TRUE(eventually([] { return modules::model_transfer_status_reply()["activeConnections"] == 0; }));
  const auto rejected = modules::model_transfer_status_reply()["rejectedConnections"];
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  const auto open = open_descriptor_count();
  ASSERT_TRUE(open.has_value());
  // Fewer free than the listeners leave for the rest of the process.
  rlimit tight = kept;
  tight.rlim_cur = *open + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{kept};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string probe = "GET /__gpuz_model_transfer_probe__ HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(probe.size()));
  EXPECT_TRUE(eventually([&] {
    return logs.count({"listener paused: the process is near its limit of open descriptors",
                       "listener=model_transfer"}) == 1;
  })) << logs.text();
  EXPECT_EQ(modules::model_transfer_status_reply()["activeConnections"], 0);
  EXPECT_EQ(modules::model_transfer_status_reply()["rejectedConnections"], rejected);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept), 0);
  char answer[64] = {};
  EXPECT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 204 ")) << answer;
  ::close(fd);
}

TEST(ModelTransferListener, ServesInItsOwnNetwork) {
  test::TestNetns ns("mtl");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "ModelTransferListenerInside.DISABLED_*");
}

TEST(ModelTransferListenerLimitInside, DISABLED_RefusedConnectionsCloseAtOnce) {
  Node n;
  write_identity(n.identity(), kNode);
  put(n.identity() / "model_transfer_token", kListenerSecret);
  test::LogCapture logs("warn");
  n.start();
  ASSERT_TRUE(eventually(answering));
  auto connect = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // The probe's own connection must have given its permit back first, or it, not
  // `held`, would be the one connection the limit lets in.
  ASSERT_TRUE(eventually([] { return modules::model_transfer_status_reply()["activeConnections"] == 0; }));
  int held = connect();
  EXPECT_TRUE(eventually([] { return modules::model_transfer_status_reply()["activeConnections"] == 1; }));
  // It proves who sends it (a valid grant, whatever it asks for): one that never
  // did would be ended to make room for the next instead.
  const std::string ask =
      "GET /files/models/none HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + n.grant("node-a") + "\r\n\r\n";
  ASSERT_EQ(::send(held, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  char answer[512];
  ASSERT_GT(::recv(held, answer, sizeof answer, 0), 0);
  for (int i = 0; i < 4; ++i) {
    int fd = connect();
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "attempt " << i + 1 << " was not closed unanswered";
    ::close(fd);
  }
  EXPECT_EQ(modules::model_transfer_status_reply()["rejectedConnections"], 4);
  EXPECT_EQ(logs.count({"listener saturated; connection rejected", "listener=model_transfer", "max_connections=1"}),
            3u);
  for (int n_rejected : {1, 2, 4})
    EXPECT_EQ(logs.count({"listener saturated", fmt::format("rejected_connections={}", n_rejected)}), 1u);
  ::close(held);
  EXPECT_TRUE(eventually([&] {
    return sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/__gpuz_model_transfer_probe__",
                          kPort)) == "204";
  }));
}

TEST(ModelTransferListener, LimitOfOneRefusesTheRest) {
  test::EnvGuard env;
  env.set("GPUZ_MODEL_TRANSFER_MAX_CONNS", "1");
  test::TestNetns ns("mtlimit");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "ModelTransferListenerLimitInside.DISABLED_*");
}

}  // namespace
}  // namespace gpuz::gateway
