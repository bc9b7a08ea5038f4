// One "cmd:http_forward" of an 8 MiB body from a local server:
//   BM_HttpForward8MiB  the command body: target check, request on our HTTP client,
//                       the body read against its cap and decoded into the reply;
//   BM_Curl8MiB         `curl` fetching the same URL to /dev/null (the yardstick;
//                       one process per request).
// Both fetch from the same loopback server, one connection per request.
#include "modules/docker/http_forward.hpp"

#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;

namespace {

// 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes; the Content-Length header, the reply check and the
// throughput figures all use this one value.
constexpr std::size_t kBody = 8u << 20;

// Answers every connection's request with the 8 MiB body and closes it.
class BodyServer {
 public:
  // Headers and body are joined once here, so serving a request only sends bytes already in
  // memory.
  BodyServer() : reply_("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(kBody) + "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'z')) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on loopback");
    // The bind left sin_port at zero, which makes the kernel pick a free port; getsockname reads
    // back which one.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the listening socket and the finished reply at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The join must come before the close, or the acceptor could still poll or accept on a closed
  // descriptor.
  ~BodyServer() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long a set stop_ goes unnoticed while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Served on the acceptor thread itself, so connections are handled one at a time and later
      // ones wait in the listen backlog.
      if (c >= 0) serve(c);
    }
  }
  void serve(int c) {
    std::string buf;
    char tmp[4096];
    // Searches the whole buffer each time, since the blank line ending the headers may be split
    // across two reads.
    for (int i = 0; i < 1000 && buf.find("\r\n\r\n") == std::string::npos; ++i) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::size_t off = 0;
    while (off < reply_.size()) {
      // One send may take only part of the reply, hence the offset; MSG_NOSIGNAL turns a client's
      // early disconnect into an error instead of a fatal SIGPIPE.
      ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

BodyServer& server() {
  static BodyServer s;
  return s;
}

void BM_HttpForward8MiB(benchmark::State& state) {
  const Json payload = {{"url", server().url()}, {"method", "GET"}};
  // One coroutine runs the whole loop, so block_on is entered once and not per iteration.
  block_on([](benchmark::State& st, Json payload) -> awaitable<void> {
    for (auto _ : st) {
      auto r = co_await modules::docker::run_http_forward(payload, {}, std::chrono::seconds(60));
      if (!r || (*r)["body"].get_ref<const std::string&>().size() != kBody) {
        st.SkipWithError(r ? "short body" : r.error().display().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
  }(state, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

void BM_Curl8MiB(benchmark::State& state) {
  // Building the URL here starts the server before timing begins; -f makes an HTTP error status
  // fail the run.
  const std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", server().url()};
  for (auto _ : state) {
    if (!bench::run_tool(args)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

// Wall time is used because the server thread's work is outside the benchmark thread's CPU time,
// as is the curl process below.
BENCHMARK(BM_HttpForward8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gpuz::bench::RatioReporter reporter({{"BM_HttpForward8MiB", "BM_Curl8MiB", 0.8}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
