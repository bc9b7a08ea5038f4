// Network namespaces a test makes for itself, so that discovery broadcasts and LAN
// enrollment run between "hosts" that exist only for the test: nothing they send
// can reach any other network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gpuz::test {

// A named namespace ("gpuzt-{pid}-{tag}", made with `ip netns add`) with its
// loopback up, deleted when the object goes. Namespaces left behind by test
// processes that died are deleted when the next one is made.
class TestNetns {
 public:
  explicit TestNetns(const std::string& tag);
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& name() const { return name_; }
  // Put in front of a command line to run it inside.
  std::vector<std::string> exec_prefix() const { return {"ip", "netns", "exec", name_}; }
  // Runs a shell command line inside; gives its standard output, throws with its
  // standard error when it fails.
  std::string sh(const std::string& command) const;

 private:
  std::string name_;
};

// Joins two namespaces with a veth pair ("veth0" in each), gives each end its
// address (e.g. "10.231.7.1/24"), and in `b` routes the limited broadcast
// 255.255.255.255 through its end, so a broadcast from `b` reaches `a` and nothing else.
void link_veth(const TestNetns& a, const std::string& a_cidr, const TestNetns& b, const std::string& b_cidr);

// Runs `fn` on a thread of its own that joined the named namespace (one made with
// `ip netns add`), and waits for it; an exception of `fn` comes through. Sockets
// that thread opens, and processes it starts, live in that namespace.
void run_in_netns(const std::string& netns, const std::function<void()>& fn);

// A TCP port of 127.0.0.1 that is free in the named namespace at the time of asking.
std::uint16_t free_port_in_netns(const std::string& netns);

}  // namespace gpuz::test
