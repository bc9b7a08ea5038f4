/*
 * Creates, joins and deletes network namespaces for tests by running the ip tool. A name carries a
 * prefix, the pid of the test process and a tag, so parallel runs stay apart and a later run can
 * recognise what a dead process left behind. The constructor sweeps such leftovers before it adds
 * its own namespace and brings loopback up.
 */
#include "support/netns.hpp"

#include "support/process.hpp"
#include "support/test_controller.hpp"

#include <sstream>
#include <stdexcept>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace gpuz::test {

namespace {

constexpr const char* kPrefix = "gpuzt-";

std::string run_checked(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 30;
  auto r = run_process(args, opts);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(r.exit_code) + "): " + line + "\n" + r.err);
  }
  return r.out;
}

// Deletes the namespaces of test processes that no longer exist.
void sweep_stale() {
  ProcessOptions opts;
  opts.own_netns = false;
  auto r = run_process({"ip", "netns", "list"}, opts);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The list may show an id after the name, as in "name (id: 0)"; only the part before the space
    // is the name.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    // For "gpuzt-1234-web" this leaves "1234-web", and the part before the dash gives pid 1234.
    auto rest = name.substr(std::string(kPrefix).size());
    auto dash = rest.find('-');
    if (dash == std::string::npos) continue;
    int pid = 0;
    try {
      pid = std::stoi(rest.substr(0, dash));
    } catch (...) {
      continue;
    }
    // Signal 0 only asks whether the process exists. EPERM would mean it does, under another user,
    // so only ESRCH lets the namespace go.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      run_process({"ip", "netns", "del", name}, opts);
    }
  }
}

}  // namespace

TestNetns::TestNetns(const std::string& tag) {
  sweep_stale();
  name_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + tag;
  run_checked({"ip", "netns", "add", name_});
  try {
    run_checked({"ip", "-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    // The destructor does not run when a constructor throws, so the namespace is removed here.
    run_checked({"ip", "netns", "del", name_});
    throw;
  }
}

TestNetns::~TestNetns() {
  ProcessOptions opts;
  opts.own_netns = false;
  // Uses run_process because run_checked throws on a failed command, which a destructor must not
  // do.
  run_process({"ip", "netns", "del", name_}, opts);
}

std::string TestNetns::sh(const std::string& command) const {
  auto args = exec_prefix();
  args.insert(args.end(), {"sh", "-c", command});
  return run_checked(args);
}

void link_veth(const TestNetns& a, const std::string& a_cidr, const TestNetns& b, const std::string& b_cidr) {
  // Both ends are made inside the namespaces; the pair never exists on the host.
  run_checked({"ip", "-n", a.name(), "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns",
               b.name()});
  run_checked({"ip", "-n", a.name(), "addr", "add", a_cidr, "dev", "veth0"});
  run_checked({"ip", "-n", b.name(), "addr", "add", b_cidr, "dev", "veth0"});
  run_checked({"ip", "-n", a.name(), "link", "set", "veth0", "up"});
  run_checked({"ip", "-n", b.name(), "link", "set", "veth0", "up"});
  run_checked({"ip", "-n", b.name(), "route", "add", "255.255.255.255/32", "dev", "veth0"});
}

}  // namespace gpuz::test
