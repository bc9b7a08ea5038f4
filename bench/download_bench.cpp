// Downloading a 1 GiB file from nginx on a loopback port the bench picks, against
// the standard tools in the same run:
//   ranged with a budget of 8 connections (the digest computed along the way, as
//   in a staging) against `aria2c -x8 -s8` of the same URL;
//   one stream (digest included) against `curl -s -o` of the same URL.
// Best of three runs each, the destination removed before every run. Prints each
// time and the ratio (tool time / our time: above 1 means faster).
// `download_bench single` or `download_bench ranged` runs only our side three
// times and prints each time (for profiling).
#include "base/runtime.hpp"
#include "modules/staging/chunked.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSize = 1024 * kMiB;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "download_bench: %s\n", why.c_str());
  std::exit(1);
}

void write_random_file(const fs::path& p, std::uint64_t bytes) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(kMiB / 8);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create the source file");
  for (std::uint64_t done = 0; done < bytes; done += kMiB) {
    for (auto& w : block) w = rng();
    if (::write(fd, block.data(), kMiB) != static_cast<ssize_t>(kMiB)) die("cannot write the source file");
  }
  ::close(fd);
}

// A port nothing listens on right now.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot bind a loopback port");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t start(std::vector<std::string> args, bool quiet) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void run_tool(std::vector<std::string> args) {
  pid_t pid = start(std::move(args), true);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a yardstick tool failed");
}

double best_of_three(const std::function<void()>& prepare, const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-download-bench-{}", ::getpid());
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "out");
  // nginx's workers run as an unprivileged user: the served tree must be readable.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "www", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  write_random_file(dir / "www" / "weights.bin", kSize);
  const std::uint16_t port = free_loopback_port();
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off; worker_processes 4; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on;\n"
      "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
      "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      dir.string(), port);
  fs::create_directories(dir / "tmp");
  const pid_t nginx = start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, false);
  for (int i = 0; i < 200 && !port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!port_accepts(port)) die("nginx did not start (is nginx-light installed?)");
  const std::string url = fmt::format("http://127.0.0.1:{}/weights.bin", port);
  const fs::path out = dir / "out" / "weights.bin";
  auto clear = [&] {
    std::error_code ec;
    fs::remove(out, ec);
    staging::remove_sidecar_files(out);
  };
  auto ours = [&](std::uint64_t connections) {
    staging::DownloadSource source;
    source.url = url;
    staging::DownloadTarget target{out, kSize, nullptr};
    auto budget = std::make_shared<staging::ConnectionBudget>(connections);
    staging::TransferObserver observer;
    auto r = block_on(staging::download_ranged_parts(source, target, budget, observer));
    if (!r || !*r) die("our download failed or gave no digest");
  };

  if (!only.empty()) {
    for (int i = 0; i < 3; ++i) {
      clear();
      auto t0 = std::chrono::steady_clock::now();
      ours(only == "single" ? 1 : 8);
      std::printf("%s %.3f\n", only.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  const double ranged = best_of_three(clear, [&] { ours(8); });
  const double aria2 = best_of_three(clear, [&] {
    run_tool({"aria2c", "-q", "-x8", "-s8", "--allow-overwrite=true", "-d", (dir / "out").string(), "-o",
              "weights.bin", url});
  });
  const double single = best_of_three(clear, [&] { ours(1); });
  const double curl = best_of_three(clear, [&] { run_tool({"curl", "-s", "-o", out.string(), url}); });

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double gib = static_cast<double>(kSize) / (1 << 30);
  std::printf("ranged, 8 connections, digest included  %7.3f s  %6.2f GiB/s\n", ranged, gib / ranged);
  std::printf("aria2c -x8 -s8                          %7.3f s  %6.2f GiB/s\n", aria2, gib / aria2);
  std::printf("one stream, digest included             %7.3f s  %6.2f GiB/s\n", single, gib / single);
  std::printf("curl -s -o                              %7.3f s  %6.2f GiB/s\n", curl, gib / curl);
  std::printf("ranged vs aria2c: %.2fx\n", aria2 / ranged);
  std::printf("one stream vs curl: %.2fx\n", curl / single);
  return 0;
}
