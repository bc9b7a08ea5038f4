// What the NFS benchmarks share: running a tool, timing a step, and starting
// nfs-ganesha as the test run starts it (scripts/services/nfs, in namespaces of
// its own) to run the measurements in a child that joined its network namespace.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::bench {

// Runs `args`, its standard output discarded when `quiet`; the exit status.
inline int run(std::vector<std::string> args, bool quiet = true) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Starts the NFS service, runs this program again as `<self> --inside <export>`
// inside the server's network namespace, stops the service; the child's status.
inline int run_inside_nfs_service(const char* name) {
  namespace fs = std::filesystem;
  const fs::path state = fs::temp_directory_path() / fmt::format("gpuz-{}-svc-{}", name, ::getpid());
  fs::create_directories(state);
  const std::string script = std::string(GPUZ_SOURCE_DIR) + "/scripts/services/nfs";
  int started = run({script, "start", state.string()}, false);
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
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) > 0) {
      status = run({"ip", "netns", "exec", env["NFS_NETNS"], self, "--inside", env["NFS_EXPORT"]}, false);
    }
  } else {
    std::fprintf(stderr, "%s: the NFS server did not start\n", name);
  }
  std::ifstream pids(state / "pids");
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
  ::sleep(1);
  run({script, "stop", state.string()});
  fs::remove_all(state);
  return status;
}

}  // namespace gpuz::bench
