// The servers the transfer benchmarks measure against, run by the benchmark itself:
// nginx on a loopback port over a folder, and nfs-ganesha started as the test run
// starts it (scripts/services/nfs), with the measurements in a child that joined
// its network namespace. Also the random files they serve.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::bench {

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

inline void put_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return out;
}

// The standard output of a shell command that must succeed; `who` names the
// benchmark in the failure.
inline std::string command_output(const std::string& who, const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) die(who + ": cannot run " + command);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) die(who + ": failed: " + command + "\n" + out);
  return out;
}

// `bytes` of a fixed pseudo-random stream (by `seed`), written a MiB at a time.
inline void write_random_file(const std::filesystem::path& p, std::uint64_t bytes, std::uint64_t seed = 7) {
  constexpr std::uint64_t kMiB = 1 << 20;
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(kMiB / 8);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + p.string());
  for (std::uint64_t done = 0; done < bytes; done += kMiB) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min(kMiB, bytes - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + p.string());
  }
  ::close(fd);
}

// Drops the file's pages from the page cache (only this file: other work on the
// machine keeps its cache), so the next read comes from the disk.
inline void drop_from_page_cache(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Spawns `args` (its output kept or discarded) without waiting.
inline pid_t start_process(std::vector<std::string> args, bool quiet) {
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

// The exit status of `args`, or 128 when it did not exit normally.
inline int run_and_wait(std::vector<std::string> args, bool quiet) {
  const pid_t pid = start_process(std::move(args), quiet);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A port nothing listens on right now.
inline std::uint16_t free_loopback_port() {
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

inline bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Wall-clock seconds of one call.
inline double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shortest of `runs` timed calls of `fn`, each after an untimed `prepare`.
inline double best_of(int runs, const std::function<void()>& prepare, const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    prepare();
    best = std::min(best, seconds(fn));
  }
  return best;
}

// Lets nginx's unprivileged workers into the folder.
inline void make_world_readable(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// nginx on a loopback port of its own, its state in `state`: serving `root`, or with
// the `http` block's settings and servers that `http_body` writes for the port.
class Nginx {
 public:
  Nginx(const std::filesystem::path& state, const std::filesystem::path& root)
      : Nginx(state, 4, [&](std::uint16_t port) {
          return fmt::format("sendfile on; tcp_nopush on;\n  server {{ listen 127.0.0.1:{}; root {}; }}", port,
                             root.string());
        }) {}
  Nginx(const std::filesystem::path& state, int workers, const std::function<std::string(std::uint16_t)>& http_body)
      : port_(free_loopback_port()) {
    std::filesystem::create_directories(state / "tmp");
    std::ofstream(state / "nginx.conf") << fmt::format(
        "daemon off; worker_processes {3}; pid {0}/nginx.pid; error_log {0}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{ access_log off;\n"
        "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
        "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  {2} }}\n",
        state.string(), port_, http_body(port_), workers);
    pid_ = start_process({"nginx", "-p", state.string(), "-c", (state / "nginx.conf").string()}, false);
    for (int i = 0; i < 200 && !port_accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!port_accepts(port_)) die("nginx did not start (is nginx-light installed?)");
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Starts nfs-ganesha in namespaces of its own, runs this program again inside its
// network namespace as `self --inside EXPORT`, stops the server and gives the
// inner run's status. `name` names the state folder and the messages.
inline int run_inside_nfs_service(const std::string& name, const std::string& source_dir) {
  namespace fs = std::filesystem;
  const fs::path state = fs::temp_directory_path() / fmt::format("gpuz-{}-svc-{}", name, ::getpid());
  fs::create_directories(state);
  const std::string script = source_dir + "/scripts/services/nfs";
  const int started = run_and_wait({script, "start", state.string()}, false);
  std::map<std::string, std::string> env;
  {
    std::ifstream in(state / "env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  int status = 1;
  if (started == 0) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) die(name + ": readlink /proc/self/exe");
    status = run_and_wait({"ip", "netns", "exec", env["NFS_NETNS"], self, "--inside", env["NFS_EXPORT"]}, false);
  } else {
    std::fprintf(stderr, "%s: the NFS server did not start\n", name.c_str());
  }
  std::ifstream pids(state / "pids");
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
  ::sleep(1);
  run_and_wait({script, "stop", state.string()}, false);
  fs::remove_all(state);
  return status;
}

}  // namespace gpuz::bench
