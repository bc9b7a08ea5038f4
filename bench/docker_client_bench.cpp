// Listing 200 containers from the engine's API over its Unix socket:
//   BM_DockerClientListContainers  our client: one kept-alive connection, the answer
//                                  read and parsed into records;
//   BM_RawSocketGet                the yardstick: the same request written by hand on
//                                  one kept-alive connection to the same socket and
//                                  the answer read whole, nothing parsed (the
//                                  socket's round trip with the body's transfer).
// Both talk to the same local server that answers like the engine (API 1.41, a
// 200-container list), so the engine's own cost is left out of both.
#include "workloads/docker_client.hpp"

#include "ratio_reporter.hpp"
#include "raw_http.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace gpuz;

namespace {

std::string container_list(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i * 2654435761u);
    if (i) s += ",";
    s += R"({"Id":")" + std::string(id) + R"(","Names":["/infer-bench-)" + std::to_string(i) +
         R"("],"Image":"vllm/vllm-openai:v0.8.5","ImageID":"sha256:)" + std::string(id) +
         R"(","Command":"python3 -m vllm.entrypoints.openai.api_server","Created":1712345678,)"
         R"("Ports":[{"IP":"127.0.0.1","PrivatePort":8000,"PublicPort":)" + std::to_string(18000 + i) +
         R"(,"Type":"tcp"}],"Labels":{"com.gpu-zorvane.engine-metrics.engine":"vllm",)"
         R"("com.gpu-zorvane.engine-metrics.gpu-ids":"0,1","com.gpu-zorvane.engine-metrics.port":"8000"},)"
         R"("State":"running","Status":"Up 2 hours","HostConfig":{"NetworkMode":"host"},)"
         R"("NetworkSettings":{"Networks":{"host":{"IPAddress":""}}},"Mounts":[]})";
  }
  return s + "]";
}

// A keep-alive HTTP server on a Unix socket that answers every GET: "/_ping"
// with the engine's version header, anything else with the container list.
class EngineLikeServer {
 public:
  EngineLikeServer() : body_(container_list(200)) {
    dir_ = std::filesystem::temp_directory_path() / ("gpuz-docker-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "engine.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EngineLikeServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buf;
    char tmp[8192];
    while (!stop_) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      const bool ping = buf.compare(0, 11, "GET /_ping ") == 0;
      buf.erase(0, end + 4);
      const std::string& body = ping ? ok_ : body_;
      std::string out = "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      std::size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(c);
  }

  std::string body_;
  std::string ok_ = "OK";
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

EngineLikeServer& server() {
  static EngineLikeServer s;
  return s;
}

void BM_DockerClientListContainers(benchmark::State& state) {
  auto client = open_docker_client(server().path());
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  std::shared_ptr<const DockerClient> c = *client;
  block_on([](benchmark::State& st, std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    (void)co_await c->ping();
    for (auto _ : st) {
      auto list = co_await c->list_containers(ContainerListOptions{.all = true, .filters = {}});
      if (!list || list->size() != 200) {
        st.SkipWithError("listing failed");
        break;
      }
      benchmark::DoNotOptimize(list);
    }
  }(state, c));
}

void BM_RawSocketGet(benchmark::State& state) {
  const int fd = bench::connect_unix(server().path());
  if (fd < 0) {
    state.SkipWithError("cannot connect to the engine's socket");
    return;
  }
  for (auto _ : state) {
    if (bench::raw_get(fd, "docker", "/v1.41/containers/json?all=1", true) <= 0) {
      state.SkipWithError("the raw request failed");
      break;
    }
  }
  ::close(fd);
}

// Each in eight stretches, the two interleaved in a random order, so that the load
// of a shared machine drifts over both alike; their medians are compared.
BENCHMARK(BM_DockerClientListContainers)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(8);
BENCHMARK(BM_RawSocketGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(8);

}  // namespace

int main(int argc, char** argv) {
  gpuz::bench::initialize_interleaved(argc, argv);
  // One listing costs its round trip, its transfer and the parsing of 200 records:
  // at least a quarter of the raw round trip.
  gpuz::bench::RatioReporter reporter({{"BM_DockerClientListContainers", "BM_RawSocketGet", 0.25}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
