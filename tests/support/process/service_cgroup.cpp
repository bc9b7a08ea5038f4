/*
 * Creates a cgroup directory with a service-like name and removes it again at the end. The
 * constructor settles on the first root that accepts the directory, and dir_ stays empty if none
 * does, which ok() and the destructor rely on.
 */
#include "support/process/service_cgroup.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::test {

ServiceCgroup::ServiceCgroup(const std::string& tag) : unit_(fmt::format("gpuz-{}-{}.service", tag, ::getpid())) {
  std::string tried;
  for (const char* root : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    std::filesystem::path candidate = std::filesystem::path(root) / unit_;
    // A directory that already exists under this name is taken over as if just made.
    if (::mkdir(candidate.c_str(), 0755) == 0 || errno == EEXIST) {
      dir_ = candidate;
      return;
    }
    tried += fmt::format(" {}: {};", root, std::strerror(errno));
  }
  // This failure does not stop the test, so callers check ok() before using procs_file().
  ADD_FAILURE() << "no cgroup hierarchy takes a service cgroup here, so no process can look like a service:" << tried;
}

ServiceCgroup::~ServiceCgroup() {
  if (dir_.empty()) return;
  // Its processes are ending: the cgroup can go once the kernel let them out.
  for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
    // At most 200 waits of 50 ms, about 10 seconds; an error other than EBUSY ends the loop at
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::map<std::string, std::string> ServiceCgroup::env() const {
  const char* path = std::getenv("PATH");
  return {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
          {"PATH", gpuz::test::source_dir() + "/tests/fakes/systemd:" + (path ? path : "/usr/bin:/bin")},
          {"FAKE_SYSTEMCTL_STDOUT", "all"}};
}

}  // namespace gpuz::test
