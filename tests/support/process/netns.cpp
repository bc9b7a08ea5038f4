/*
 * Builds throwaway network namespaces by running the ip tool, and lets code of the test process
 * work inside them. A TestNetns sweeps leftovers, then creates its own namespace under a name that
 * carries the pid; that pid is what a later sweep uses to tell live namespaces from abandoned
 * ones. link_veth connects two of them, while run_in_netns moves a short-lived thread into one and
 * free_port_in_netns builds on that.
 */
#include "support/process/netns.hpp"

#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace gpuz::test {

namespace {

constexpr const char* kPrefix = "gpuzt-";

// Turns a non-zero exit into an exception carrying the command line and its standard error. It
// runs without a namespace of its own, so that the ip commands act from the caller's.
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
    // The listing may add an id after the name: "gpuzt-123-a (id: 0)" is cut to "gpuzt-123-a",
    // from which the pid 123 is taken below.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    auto rest = name.substr(std::string(kPrefix).size());
    auto dash = rest.find('-');
    if (dash == std::string::npos) continue;
    int pid = 0;
    try {
      pid = std::stoi(rest.substr(0, dash));
    } catch (...) {
      continue;
    }
    // Signal 0 only probes for the process. ESRCH alone means it is gone; another error, such as
    // EPERM, means it exists and its namespace must stay.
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
  // The destructor does not run for an object whose constructor throws, so the namespace just
  // added has to be deleted here.
  try {
    run_checked({"ip", "-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    run_checked({"ip", "netns", "del", name_});
    throw;
  }
}

TestNetns::~TestNetns() {
  ProcessOptions opts;
  opts.own_netns = false;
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

void run_in_netns(const std::string& netns, const std::function<void()>& fn) {
  // An exception leaving a thread's function would terminate the program, so it is stored here and
  // rethrown in the caller after the join.
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      const std::string path = "/run/netns/" + netns;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      // setns changes the namespace of this thread only.
      const int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("cannot join the network namespace " + netns);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

std::uint16_t free_port_in_netns(const std::string& netns) {
  std::uint16_t port = 0;
  run_in_netns(netns, [&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    // Zero-initialised, so bind is asked for port 0 and the kernel picks a free one, which
    // getsockname then reads back. The socket is closed before returning, so nothing reserves the
    // port afterwards.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    if (!ok) throw std::runtime_error("cannot pick a port in " + netns);
    port = ntohs(a.sin_port);
  });
  return port;
}

}  // namespace gpuz::test
