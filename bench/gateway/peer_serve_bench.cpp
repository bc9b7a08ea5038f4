// A 1 GiB snapshot file served to `curl -s -o /dev/null` by the model-transfer
// listener (no rate cap, no inference pressure) against nginx with sendfile over the
// same file, page cache warm, best of five each in alternating rounds, in one run.
// The listener binds all addresses, so the bench runs itself again inside a network
// namespace of its own with only a loopback. Prints both times and nginx's time over
// ours (above 0.9: within a tenth of nginx).
#include "../ratio.hpp"
#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/text/base64.hpp"
#include "gateway.hpp"
#include "gateway/listener_state.hpp"
#include "local_servers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSize = 1024ull << 20;
constexpr const char* kSecret = "bench-secret";
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::uint16_t kPort = 18301;

std::string data_token(const std::string& grant_json) {
  const std::string payload = base64url_nopad(grant_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret, static_cast<int>(std::strlen(kSecret)),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return payload + "." + base64url_nopad(std::string_view(reinterpret_cast<const char*>(mac), len));
}

int inside() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-peer-serve-bench-{}", ::getpid());
  const fs::path snap = dir / "cache" / "hub" / "models--org--name" / "snapshots" / kRevision;
  fs::create_directories(snap);
  fs::create_directories(dir / "identity");
  for (auto p : {dir, dir / "cache", dir / "cache" / "hub", dir / "cache" / "hub" / "models--org--name",
                 dir / "cache" / "hub" / "models--org--name" / "snapshots", snap})
    bench::make_world_readable(p);
  bench::write_random_file(snap / "weights.bin", kSize);
  bench::put_file(dir / "manifest.json",
      fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                  R"("peerServe":{{"enabled":true,"maxSessions":4,"aggregateMiBps":0}}}})",
                  (dir / "cache").string()));
  bench::put_file(dir / "identity" / "identity.json",
      R"({"worker_id":"bench-node","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
      R"("spki_pin":"p","controller_url":"wss://c:1/ws/worker"})");
  for (const char* f : {"key.pem", "cert.pem", "ca.pem"}) bench::put_file(dir / "identity" / f, "x\n");
  bench::put_file(dir / "identity" / "model_transfer_token", kSecret);

  auto group = std::make_shared<TaskGroup>();
  gateway::ModelTransferListenerOptions opts;
  opts.identity_dir = dir / "identity";
  opts.manifest_path = dir / "manifest.json";
  opts.connections = group;
  opts.port = [] { return kPort; };
  // Without a controller no pressure is ever configured: transfers run free.
  opts.allowance = []() -> awaitable<std::optional<std::uint64_t>> { co_return std::nullopt; };
  start_scheduler();
  group->spawn("listener", gateway::run_model_transfer_listener(std::move(opts)));
  for (int i = 0; i < 200 && !bench::port_accepts(kPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!bench::port_accepts(kPort)) bench::die("peer_serve_bench: the listener did not start");

  bench::Nginx nginx(dir / "nginx", snap);
  nlohmann::json grant = {{"sourceNodeId", "bench-node"}, {"destNodeId", "peer"},      {"kind", "models"},
                          {"hfRepo", "org/name"},         {"revision", kRevision}, {"expiresAt", epoch_millis_now() + 3600000}};
  const std::string auth = "Authorization: Bearer " + data_token(grant.dump());
  const std::string ours = fmt::format("http://127.0.0.1:{}/files/models/models--org--name/weights.bin", kPort);
  const std::string theirs = nginx.url("/weights.bin");

  auto warm = [&] { bench::run_and_wait({"cat", (snap / "weights.bin").string()}, true); };
  auto fetch = [](std::vector<std::string> args) {
    if (bench::run_and_wait(std::move(args), false) != 0) bench::die("peer_serve_bench: curl failed");
  };
  // The rounds alternate between the two servers, so that both meet the same machine:
  // five of one and then five of the other leave the second to whatever load came
  // meanwhile.
  double listener = 1e30;
  double reference = 1e30;
  for (int round = 0; round < 5; ++round) {
    warm();
    listener = std::min(listener, bench::seconds([&] { fetch({"curl", "-sf", "-o", "/dev/null", "-H", auth, ours}); }));
    warm();
    reference = std::min(reference, bench::seconds([&] { fetch({"curl", "-sf", "-o", "/dev/null", theirs}); }));
  }
  std::printf("model-transfer listener: %.3f s (%.0f MiB/s)\n", listener, 1024 / listener);
  std::printf("nginx sendfile:          %.3f s (%.0f MiB/s)\n", reference, 1024 / reference);
  gpuz::bench::print_ratio("model-transfer listener", "nginx sendfile", listener, reference, 0.9);
  block_on(group->close());
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--inside") return inside();
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) bench::die("peer_serve_bench: readlink");
  return bench::run_and_wait({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" --inside", self}, false);
}
