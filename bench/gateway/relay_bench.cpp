// "/v1/models" of the stand-in engine under wrk (2 threads, 32 connections, a
// bearer header, latency percentiles), three ways in one run: to the engine
// directly (20 s), then through the data gateway's TLS relay and through nginx as a
// TLS reverse proxy (same certificate, keep-alive upstream) in four alternating
// 5 s windows each, so that a burst of load from the rest of the machine falls on
// both proxies alike rather than on one 20 s stretch. The gateway binds all
// addresses, so the bench runs itself again inside a network namespace of its own
// with only a loopback. Prints every window, each proxy's median p99 and rate,
// the gateway's over nginx's (aim: at most 1.1) and both proxies' p99 overhead
// over the direct one.
#include "../ratio.hpp"
#include "base/task_group.hpp"
#include "gateway.hpp"
#include "gateway/settings.hpp"
#include "local_servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kGatewayPort = 18300;
constexpr const char* kToken = "bench-token";

struct WrkResult {
  double p99_ms = 0;
  double requests_per_s = 0;
  std::string text;
};

// "1.23ms", "850.00us", "1.10s" in milliseconds.
double latency_ms(const std::string& v) {
  const double n = std::stod(v);
  if (v.ends_with("us")) return n / 1000;
  if (v.ends_with("ms")) return n;
  if (v.ends_with("s")) return n * 1000;
  return n;
}

WrkResult run_wrk(const std::string& url, int seconds) {
  WrkResult r;
  r.text = bench::command_output("relay_bench",
      fmt::format("wrk -t2 -c32 -d{}s --latency -H 'Authorization: Bearer {}' '{}' 2>&1", seconds, kToken, url));
  std::istringstream lines(r.text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "99%") r.p99_ms = latency_ms(second);
    if (first == "Requests/sec:") r.requests_per_s = std::stod(second);
  }
  if (r.p99_ms <= 0 || r.requests_per_s <= 0) bench::die("relay_bench: no wrk figures for " + url + "\n" + r.text);
  if (r.text.find("Non-2xx") != std::string::npos) bench::die("relay_bench: errors from " + url + "\n" + r.text);
  return r;
}

// nginx as the TLS reverse proxy in front of the engine, with keep-alive upstream.
std::unique_ptr<bench::Nginx> nginx_tls_proxy(const fs::path& state, const fs::path& cert, const fs::path& key,
                                              std::uint16_t engine) {
  return std::make_unique<bench::Nginx>(state, 2, [&](std::uint16_t port) {
    return fmt::format(
        "upstream engine {{ server 127.0.0.1:{2}; keepalive 32; }}\n"
        "  server {{ listen 127.0.0.1:{0} ssl; ssl_certificate {1}; ssl_certificate_key {3};\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        "    location /engine/{2}/ {{ proxy_pass http://engine/; proxy_http_version 1.1;\n"
        "      proxy_set_header Connection \"\"; proxy_buffering off; }} }}",
        port, cert.string(), engine, key.string());
  });
}

int inside() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-relay-bench-{}", ::getpid());
  const fs::path id = dir / "identity";
  fs::create_directories(id);
  // One self-signed certificate for 127.0.0.1: the gateway's leaf, nginx's, and the
  // worker CA the gateway checks client certificates against.
  bench::command_output("relay_bench", fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}/data_gateway_key.pem "
      "-out {0}/data_gateway_cert.pem -subj /CN=relay-bench -addext subjectAltName=IP:127.0.0.1 -days 1 2>&1",
      id.string()));
  bench::put_file(id / "ca.pem", bench::slurp_file(id / "data_gateway_cert.pem"));
  bench::put_file(id / "data_token", kToken);
  bench::put_file(id / "identity.json",
      R"({"worker_id":"bench-node","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
      R"("spki_pin":"p","controller_url":"wss://c:1/ws/worker"})");
  for (const char* f : {"key.pem", "cert.pem"}) bench::put_file(id / f, "x\n");

  const std::uint16_t engine_port = bench::free_loopback_port();
  const pid_t engine = bench::start_process(
      {GPUZ_FAKE_ENGINE, "--port", std::to_string(engine_port), "--metrics", "/nonexistent"}, true);
  for (int i = 0; i < 200 && !bench::port_accepts(engine_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!bench::port_accepts(engine_port)) bench::die("relay_bench: the stand-in engine did not start");

  auto group = std::make_shared<TaskGroup>();
  gateway::DataGatewayOptions opts;
  opts.identity_dir = id;
  opts.manifest_path = dir / "manifest.json";
  opts.connections = group;
  opts.port = [] { return kGatewayPort; };
  opts.engine_route = [engine_port](std::uint16_t port) -> std::optional<EngineRoute> {
    if (port != engine_port) return std::nullopt;
    return EngineRoute{"bench", "127.0.0.1"};
  };
  start_scheduler();
  group->spawn("gateway", gateway::run_data_gateway(std::move(opts)));
  for (int i = 0; i < 200 && gateway::bound_gateway_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (gateway::bound_gateway_port() == 0) bench::die("relay_bench: the data gateway did not start");

  auto nginx = nginx_tls_proxy(dir / "nginx", id / "data_gateway_cert.pem", id / "data_gateway_key.pem", engine_port);
  const auto path = fmt::format("/engine/{}/v1/models", engine_port);
  const auto direct = run_wrk(fmt::format("http://127.0.0.1:{}/v1/models", engine_port), 20);
  const std::string ours_url = fmt::format("https://127.0.0.1:{}{}", kGatewayPort, path);
  const std::string theirs_url = fmt::format("https://127.0.0.1:{}{}", nginx->port(), path);
  // The order turns every window (ours first, then nginx first), so that neither
  // always meets what the other left behind.
  std::vector<double> ours_p99, theirs_p99, ours_rate, theirs_rate;
  for (int window = 0; window < 4; ++window) {
    const bool ours_first = window % 2 == 0;
    const auto first = run_wrk(ours_first ? ours_url : theirs_url, 5);
    const auto second = run_wrk(ours_first ? theirs_url : ours_url, 5);
    const WrkResult& ours = ours_first ? first : second;
    const WrkResult& theirs = ours_first ? second : first;
    ours_p99.push_back(ours.p99_ms);
    ours_rate.push_back(ours.requests_per_s);
    theirs_p99.push_back(theirs.p99_ms);
    theirs_rate.push_back(theirs.requests_per_s);
    std::printf("window %d: data gateway p99 %.3f ms %.0f requests/s, nginx p99 %.3f ms %.0f requests/s\n", window + 1,
                ours.p99_ms, ours.requests_per_s, theirs.p99_ms, theirs.requests_per_s);
  }
  const double ours = bench::median(ours_p99), theirs = bench::median(theirs_p99);
  std::printf("direct to the engine:  p99 %.3f ms, %.0f requests/s\n", direct.p99_ms, direct.requests_per_s);
  std::printf("data gateway (TLS):    median p99 %.3f ms, %.0f requests/s\n", ours, bench::median(ours_rate));
  std::printf("nginx proxy (TLS):     median p99 %.3f ms, %.0f requests/s\n", theirs, bench::median(theirs_rate));
  // A p99 at most 1.1 times nginx's is a ratio of at least 1 / 1.1.
  gpuz::bench::print_ratio("data gateway p99", "nginx p99", ours, theirs, 1 / 1.1);
  std::printf("p99 overhead over direct: gateway %+.3f ms, nginx %+.3f ms\n", ours - direct.p99_ms,
              theirs - direct.p99_ms);
  block_on(group->close());
  ::kill(engine, SIGTERM);
  ::waitpid(engine, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--inside") return inside();
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) bench::die("relay_bench: readlink");
  return bench::run_and_wait({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" --inside", self}, false);
}
