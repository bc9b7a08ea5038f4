// Runs the built executable against the node's fixed paths without touching the
// machine's own: the state directory "/var/lib/gpu-zorvane" and the node lock
// directory "/run/lock" are the test's directories inside a private mount namespace,
// and the configuration folder "/etc/gpu-zorvane" (manifest, local state, Xid
// journal, identity) is an empty one of its own there.
#pragma once

#include <string>
#include <vector>

namespace gpuz::test {

struct FixedPaths {
  std::string state_dir;  // seen as /var/lib/gpu-zorvane
  std::string lock_dir;   // seen as /run/lock
  // A pid namespace of its own as well (with its own /proc), so that the command
  // runs as pid 1 there.
  bool own_pid_namespace = false;
  // A prepared sysfs tree (tests/support/fake_sysfs.hpp) seen as /sys; none when empty.
  std::string sysfs_dir;
};

// `args` wrapped so that they run in a new mount and network namespace with a tmpfs
// over "/var/lib", "/run" and "/etc/gpu-zorvane" and the two directories (and the
// sysfs tree) bound in. Run the result with
// `own_netns` off: the wrapper makes the network namespace itself.
std::vector<std::string> with_fixed_paths(const FixedPaths& paths, const std::vector<std::string>& args);

// A shell command that gives the mount namespace it runs in empty node folders of
// its own (root's, mode 0755, as on a machine): a tmpfs over the node lock folder
// "/run/lock", the configuration folder "/etc/gpu-zorvane" and the state folder
// "/var/lib/gpu-zorvane" (its default model cache). Chain what follows with "&&".
std::string cover_node_folders();

}  // namespace gpuz::test
