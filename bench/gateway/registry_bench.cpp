// A 512 MiB blob pulled with `curl -o /dev/null` (client certificate, Basic grant,
// no rate cap, no inference pressure) from the LAN registry of the data gateway,
// read out of a containerd of the bench's own, against the same bytes from nginx
// over HTTPS with the same certificate, in one run: seven pulls of each in
// alternating pairs, their medians compared. The gateway binds all
// addresses, so the bench runs itself again inside a network namespace of its own
// with only a loopback (and a mount namespace, where a tmpfs over /run keeps what
// containerd makes there). Prints every pair, both medians and nginx's median over
// ours (aim: at least 0.8).
#include "../ratio.hpp"
#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/text/base64.hpp"
#include "gateway.hpp"
#include "gateway/settings.hpp"
#include "local_servers.hpp"
#include "registry/lan_switch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlobBytes = 512ull << 20;
constexpr std::uint16_t kGatewayPort = 18300;
constexpr const char* kDataToken = "bench-data-token";
constexpr int kPairs = 7;

std::string data_token(const std::string& grant_json) {
  const std::string payload = base64url_nopad(grant_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kDataToken, static_cast<int>(std::strlen(kDataToken)),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return payload + "." + base64url_nopad(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// containerd alone from a configuration of its own, its sockets in `state`.
class BenchContainerd {
 public:
  explicit BenchContainerd(const fs::path& state) : socket_((state / "containerd.sock").string()) {
    fs::create_directories(state / "root");
    fs::create_directories(state / "state");
    bench::put_file(state / "config.toml", fmt::format("version = 2\nroot = \"{0}/root\"\nstate = \"{0}/state\"\n"
                                           "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
                                           "[grpc]\n  address = \"{1}\"\n[ttrpc]\n  address = \"{1}.ttrpc\"\n",
                                           state.string(), socket_));
    pid_ = bench::start_process({"containerd", "--config", (state / "config.toml").string()}, true);
    for (int i = 0; i < 300; ++i) {
      if (fs::exists(socket_) &&
          bench::run_and_wait({"ctr", "--address", socket_, "version"}, true) == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bench::die("registry_bench: containerd did not answer (is the containerd package installed?)");
  }
  ~BenchContainerd() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// nginx serving `root` over HTTPS with the gateway's certificate.
std::unique_ptr<bench::Nginx> nginx_tls(const fs::path& state, const fs::path& root, const fs::path& cert,
                                        const fs::path& key) {
  return std::make_unique<bench::Nginx>(state, 2, [&](std::uint16_t port) {
    return fmt::format(
        "sendfile on;\n"
        "  server {{ listen 127.0.0.1:{0} ssl; ssl_certificate {1}; ssl_certificate_key {2};\n"
        "    ssl_protocols TLSv1.2 TLSv1.3; root {3}; }}",
        port, cert.string(), key.string(), root.string());
  });
}

int inside() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-registry-bench-{}", ::getpid());
  const fs::path id = dir / "identity";
  const fs::path www = dir / "www";
  fs::create_directories(id);
  fs::create_directories(www);
  bench::make_world_readable(dir);
  bench::make_world_readable(www);

  // One self-signed certificate naming 127.0.0.1 and a worker: the gateway's and
  // nginx's leaf, the worker CA the gateway checks clients against, and curl's
  // client certificate.
  bench::command_output("registry_bench", fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}/data_gateway_key.pem "
      "-out {0}/data_gateway_cert.pem -subj /CN=registry-bench "
      "-addext 'subjectAltName=IP:127.0.0.1,URI:gpuz://worker/bench-peer?v=1' -days 1 2>&1",
      id.string()));
  bench::put_file(id / "ca.pem", bench::slurp_file(id / "data_gateway_cert.pem"));
  bench::put_file(id / "identity.json",
      R"({"worker_id":"bench-node","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
      R"("spki_pin":"p","controller_url":"wss://c:1/ws/worker"})");
  for (const char* f : {"key.pem", "cert.pem"}) bench::put_file(id / f, "x\n");
  bench::put_file(id / "data_token", kDataToken);
  bench::put_file(dir / "manifest.json", R"({"schemaVersion":2,"image":"","dataRoot":"/data","peerServe":{"aggregateMiBps":0}})");

  bench::write_random_file(www / "blob", kBlobBytes);
  BenchContainerd containerd(dir / "containerd");
  const std::string digest =
      "sha256:" + bench::command_output("registry_bench", fmt::format("sha256sum {} | cut -d' ' -f1", (www / "blob").string())).substr(0, 64);
  bench::command_output("registry_bench", fmt::format("ctr --address {0} -n moby content ingest --expected-size {1} --expected-digest {2} "
                             "bench-blob < {3} && ctr --address {0} -n moby content label {2} "
                             "containerd.io/gc.root=bench >/dev/null",
                             containerd.socket(), kBlobBytes, digest, (www / "blob").string()));
  ::setenv("GPUZ_CONTAINERD_SOCKET", containerd.socket().c_str(), 1);
  set_lan_registry_enabled(true);

  auto group = std::make_shared<TaskGroup>();
  gateway::DataGatewayOptions opts;
  opts.identity_dir = id;
  opts.manifest_path = dir / "manifest.json";
  opts.connections = group;
  opts.port = [] { return kGatewayPort; };
  opts.identity_poll = std::chrono::milliseconds(50);
  start_scheduler();
  group->spawn("gateway", gateway::run_data_gateway(std::move(opts)));
  for (int i = 0; i < 400 && gateway::bound_gateway_port() != kGatewayPort; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (gateway::bound_gateway_port() != kGatewayPort) bench::die("registry_bench: the data gateway did not start");
  auto nginx = nginx_tls(dir / "nginx", www, id / "data_gateway_cert.pem", id / "data_gateway_key.pem");

  nlohmann::json grant = {{"sourceNodeId", "bench-node"},
                          {"destNodeId", "bench-peer"},
                          {"kind", "registry"},
                          {"expiresAt", epoch_millis_now() + 3600000}};
  const std::string cert = (id / "data_gateway_cert.pem").string();
  const std::string key = (id / "data_gateway_key.pem").string();
  const std::string ours =
      fmt::format("https://127.0.0.1:{}/v2/gpuz/6265/blobs/{}", kGatewayPort, digest);
  const std::string theirs = fmt::format("https://127.0.0.1:{}/blob", nginx->port());
  auto fetch = [&](const std::string& url, bool with_grant) {
    std::vector<std::string> args = {"curl", "-sf", "-o", "/dev/null", "--cacert", cert, "--cert", cert, "--key", key};
    if (with_grant) {
      args.push_back("-u");
      args.push_back("registry:" + data_token(grant.dump()));
    }
    args.push_back(url);
    if (bench::run_and_wait(std::move(args), false) != 0) bench::die("registry_bench: curl failed on " + url);
  };
  auto warm = [&] { bench::run_and_wait({"cat", (www / "blob").string()}, true); };
  // A first pull warms containerd's copy into the page cache too.
  fetch(ours, true);
  // Pulls in alternating pairs, so that a burst of load from the rest of the
  // machine falls on both sides alike; the medians are compared.
  std::vector<double> gateway_runs, nginx_runs;
  for (int i = 0; i < kPairs; ++i) {
    warm();
    gateway_runs.push_back(bench::seconds([&] { fetch(ours, true); }));
    warm();
    nginx_runs.push_back(bench::seconds([&] { fetch(theirs, false); }));
    std::printf("pair %d: LAN registry %.3f s, nginx %.3f s\n", i + 1, gateway_runs.back(), nginx_runs.back());
  }
  const double gateway_s = bench::median(gateway_runs);
  const double nginx_s = bench::median(nginx_runs);
  std::printf("LAN registry blob (TLS), median of %d: %.3f s (%.0f MiB/s)\n", kPairs, gateway_s, 512 / gateway_s);
  std::printf("nginx over HTTPS, median of %d:        %.3f s (%.0f MiB/s)\n", kPairs, nginx_s, 512 / nginx_s);
  gpuz::bench::print_ratio("LAN registry blob", "nginx HTTPS", gateway_s, nginx_s, 0.8);
  block_on(group->close());
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--inside") return inside();
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) bench::die("registry_bench: readlink");
  return bench::run_and_wait({"unshare", "-n", "--mount", "--propagation", "private", "sh", "-c",
                              "ip link set lo up && mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$0\" --inside",
                              self},
                             false);
}
