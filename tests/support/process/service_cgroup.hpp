// A process made to look as a service manager started it: a cgroup named
// "*.service" for it to join, INVOCATION_ID set, and the systemctl stand-in of
// tests/fakes/systemd answering NotifyAccess=all. The worker's readiness check
// then finds its unit, and its main-process hand-off goes to NOTIFY_SOCKET.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace gpuz::test {

class ServiceCgroup {
 public:
  // Makes "gpuz-{tag}-{pid}.service" in the first cgroup hierarchy that takes it;
  // fails the calling test (ok() false) when none does.
  explicit ServiceCgroup(const std::string& tag);
  // Removes the cgroup once its processes ended (best effort, bounded).
  ~ServiceCgroup();
  ServiceCgroup(const ServiceCgroup&) = delete;
  ServiceCgroup& operator=(const ServiceCgroup&) = delete;

  bool ok() const { return !dir_.empty(); }
  // The file a process writes its pid into to join.
  std::filesystem::path procs_file() const { return dir_ / "cgroup.procs"; }
  const std::string& unit() const { return unit_; }
  // INVOCATION_ID, and PATH with the systemctl stand-in first.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path dir_;
  std::string unit_;
};

}  // namespace gpuz::test
