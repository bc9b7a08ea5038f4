/*
 * Builds command lines and shell text that cover the node's folders with private mounts; nothing
 * runs here, the caller executes what is returned.
 */
#include "support/fixed_paths.hpp"

namespace gpuz::test {

std::vector<std::string> with_fixed_paths(const FixedPaths& paths, const std::vector<std::string>& args) {
  static const char* const kScript =
      "set -e\n"
      "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n"
      "mkdir -p /var/lib/gpu-zorvane\n"
      "mount --bind \"$1\" /var/lib/gpu-zorvane\n"
      "mount -t tmpfs -o mode=0755 tmpfs /run\n"
      "mkdir -p /run/lock\n"
      "mount --bind \"$2\" /run/lock\n"
      "mkdir -p /etc/gpu-zorvane\n"
      "mount -t tmpfs -o mode=0755 tmpfs /etc/gpu-zorvane\n"
      "if [ -n \"$3\" ]; then mount --bind \"$3\" /sys; fi\n"
      "ip link set lo up 2>/dev/null || true\n"
      "shift 3\n"
      "exec \"$@\"\n";
  std::vector<std::string> w = {"unshare", "-m", "-n"};
  if (paths.own_pid_namespace) {
    // `-p` applies only to children, so `-f` forks one; the script's final `exec` keeps that pid 1
    // for the command.
    w.insert(w.end(), {"-p", "-f", "--mount-proc"});
  }
  // The second "sh" becomes `$0`, putting the directories in `$1` to `$3`. An empty `sysfs_dir`
  // must still be passed, or `shift 3` would drop the first of `args`.
  w.insert(w.end(), {"sh", "-c", kScript, "sh", paths.state_dir, paths.lock_dir, paths.sysfs_dir});
  w.insert(w.end(), args.begin(), args.end());
  return w;
}

std::string cover_node_folders() {
  return "mount -t tmpfs tmpfs /run/lock && mkdir -p /etc/gpu-zorvane /var/lib/gpu-zorvane && "
         "mount -t tmpfs -o mode=0755 tmpfs /etc/gpu-zorvane && mount -t tmpfs -o mode=0755 tmpfs /var/lib/gpu-zorvane";
}

}  // namespace gpuz::test
