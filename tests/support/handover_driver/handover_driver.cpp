// Plays the old generation of a handover, holding the node lock at its fixed path
// (run it inside the test's own mount namespace):
//   handover_driver prepare DIGEST OLD_PORT
//     prepares a handover and prints {"ok":true,"record":{...}} or
//     {"ok":false,"error":"..."} (exit 0 or 1).
//   handover_driver old-generation EXECUTABLE MODE
//     prepares a handover for EXECUTABLE, starts it with the handover variables
//     (the rest of the environment is this program's), waits for its claim and lets
//     the node lock go as an old generation that ends would. MODE "release" lets
//     it go as it is; "read_only" first mounts a read-only file over the lock path;
//     "abort_requested", "old_resumed" and "abort_finalized" first move the record
//     to that state as the abort's steps would, and "foreign" hands the record to
//     another generation. "give_up" removes the record and its claim as an old
//     generation that gave the handover up does, "keep_foreign" hands the record
//     to another generation; with either the node lock is kept, as that old
//     generation keeps the node, until the replacement ended. "keep" changes
//     nothing and keeps the node lock until the replacement ended, as an old
//     generation waiting for its replacement to be ready does. "killed_after_abort"
//     runs the old generation as a process of its own, moves the record to
//     abort_requested once claimed and kills that process ("old generation killed").
//     "release_to_account" lets it go as "release" does, but first another account
//     (nobody) opens the lock file for reading and takes a shared lock on it, which
//     the old generation lets in as one of an earlier build would (its lock file
//     0644, and only a shared lock of its own) ("account holds the node lock"): once
//     the old generation lets go, that account alone holds the lock on the old
//     generation's file. "release_to_hidden_account" does the same, but the
//     account then keeps its lock only in a memory mapping of the file and closes
//     its descriptor, so that no process is seen holding it.
//     Prints "replacement PID", then "takeover_ms MS" once the lock file names the
//     replacement and its lock is held, and exits with the replacement's status
//     ("replacement exited N"), then "lock free" or "lock held" for the node lock.
//   handover_driver readiness
//     prints the systemd readiness check as {"required","ready","detail"}.
#include "base/digest.hpp"
#include "base/files.hpp"
#include "config.hpp"
#include "handover/prepare.hpp"
#include "handover/systemd.hpp"
#include "node_lock.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace gpuz;
using namespace gpuz::handover;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kHangLimit = 300s;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int prepare(const std::string& digest, std::uint16_t old_port) {
  auto lock = acquire_node_lock(node_lock_path());
  if (!lock) {
    say(nlohmann::json{{"ok", false}, {"error", lock.error().message()}}.dump());
    return 1;
  }
  auto prepared = prepare_handover(digest, old_port);
  if (!prepared) {
    say(nlohmann::json{{"ok", false}, {"error", handover_error_text(prepared.error())}}.dump());
    return 1;
  }
  say(nlohmann::json{{"ok", true}, {"record", nlohmann::json::parse(*encode_handover_record(prepared->record))}}.dump());
  return 0;
}

std::string file_sha256(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return {};
  Digest d;
  d.update(*bytes);
  return d.finish_hex();
}

int decoded(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Starts `executable` as the replacement of the handover `r` prepared.
pid_t start_replacement(const std::string& executable, const HandoverRecord& r) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kGenerationEnv) + "=" + r.generation);
  env.push_back(std::string(kTokenEnv) + "=" + r.token);
  env.push_back(std::string(kGatewayPortEnv) + "=" + std::to_string(r.gatewayPort));
  env.push_back(std::string(kOldPidEnv) + "=" + std::to_string(r.oldPid));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string run = "run";
  std::string exe = executable;
  char* argv[] = {exe.data(), run.data(), nullptr};
  // The node lock's descriptor is close-on-exec: the replacement does not inherit it.
  pid_t child = ::fork();
  if (child == 0) {
    ::execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  say("replacement " + std::to_string(child));
  return child;
}

// Waits until the replacement `child` claimed the handover whose record is at
// `record_path`. Nothing then; the status to end with when it did not.
std::optional<int> wait_for_claim(pid_t child, const std::filesystem::path& record_path) {
  // The replacement is a sanitized build of the whole worker: on a loaded machine
  // its start-up alone can take a minute. The limits below are reached only by a
  // replacement that hangs, well inside the prepared record's ten minutes.
  int status = 0;
  const auto claim_deadline = SteadyClock::now() + kHangLimit;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      say("replacement exited " + std::to_string(decoded(status)));
      return decoded(status);
    }
    auto now = read_handover_record(record_path);
    if (now && now->state != HandoverState::Prepared) return std::nullopt;
    if (SteadyClock::now() >= claim_deadline) {
      say("failed: the replacement never claimed the handover");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Moves `record` to `state`, as the abort's steps would.
void move_record_to(HandoverRecord& record, HandoverState state) {
  record.state = state;
  if (state == HandoverState::AbortFinalized) {
    record.token.clear();
    record.expiresAtMs = 0;
  }
}

// Rewrites the record at `record_path` with `change` applied, under the state lock
// as another process would; what failed when it cannot.
template <class Change>
std::optional<std::string> change_record(const std::filesystem::path& record_path, Change change) {
  auto state_lock = lock_handover_state(record_path.parent_path());
  auto now = read_handover_record(record_path);
  if (!state_lock || !now) return "cannot read the record under its lock";
  HandoverRecord changed = *now;
  change(changed);
  if (!write_handover_record(record_path, changed)) return "cannot write the record";
  return std::nullopt;
}

// The old generation as a process of its own that holds the node lock and is
// killed once the replacement has claimed the handover and asked for its abort:
// the replacement, this program's child, finds the lock free and the record in
// abort_requested with its old generation gone.
int killed_after_abort(const std::string& executable) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    say("failed: pipe");
    return 1;
  }
  pid_t old = ::fork();
  if (old == 0) {
    ::close(pipefd[0]);
    std::string line;
    auto lock = acquire_node_lock(node_lock_path());
    if (!lock) {
      line = "failed: " + lock.error().message();
    } else if (auto prepared = prepare_handover(file_sha256(executable), configured_data_port()); !prepared) {
      line = "failed: " + handover_error_text(prepared.error());
    } else {
      line = *encode_handover_record(prepared->record);
    }
    line += "\n";
    (void)write_all_fd(pipefd[1], line);
    // Holds the node lock until it is killed.
    for (;;) ::pause();
  }
  ::close(pipefd[1]);
  std::string line;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(pipefd[0]);
  auto end_old = [old] {
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
  };
  auto record = decode_handover_record(line);
  if (!record) {
    say(line.rfind("failed: ", 0) == 0 ? line : "failed: " + record.error());
    end_old();
    return 1;
  }
  const auto record_path = handover_record_path(handover_runtime_dir());
  const pid_t child = start_replacement(executable, *record);
  if (auto ended = wait_for_claim(child, record_path)) {
    end_old();
    return *ended;
  }
  if (change_record(record_path, [](HandoverRecord& r) { move_record_to(r, HandoverState::AbortRequested); })) {
    say("failed: cannot move the record under its lock");
    end_old();
    return 1;
  }
  end_old();
  say("old generation killed");
  int status = 0;
  ::waitpid(child, &status, 0);
  say("replacement exited " + std::to_string(decoded(status)));
  say(node_lock_held(node_lock_path()) ? "lock held" : "lock free");
  return decoded(status);
}

// Another account holding a shared lock on the lock file at `path`, taken while
// this process keeps only a shared lock of its own (`hidden`: kept in a memory
// mapping of the file only, its descriptor closed); its pid once it holds, nothing
// when it could not.
std::optional<pid_t> lock_as_another_account(int fd, const std::string& path, bool hidden) {
  // Open to other accounts, as an old generation of an earlier build left its lock
  // file (0644); this build's is closed to them.
  if (::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_SH) != 0) return std::nullopt;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   "/usr/bin/python3", "-c",
                                   "import ctypes, fcntl, os, signal, sys\n"
                                   "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                   "fcntl.flock(fd, fcntl.LOCK_SH)\n"
                                   "if sys.argv[2] == 'hidden':\n"
                                   "    libc = ctypes.CDLL(None, use_errno=True)\n"
                                   "    libc.mmap.restype = ctypes.c_void_p\n"
                                   "    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, "
                                   "ctypes.c_int, ctypes.c_int, ctypes.c_long]\n"
                                   "    at = libc.mmap(None, 4096, 1, 1, fd, 0)\n"
                                   "    if at is None or at == ctypes.c_void_p(-1).value:\n"
                                   "        sys.exit('mmap failed')\n"
                                   "    os.close(fd)\n"
                                   "print('held', flush=True)\n"
                                   "while True:\n"
                                   "    signal.pause()\n",
                                   path, hidden ? "hidden" : "shown"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line != "held") {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
  }
  say("account holds the node lock");
  return child;
}

int old_generation(const std::string& executable, const std::string& mode) {
  if (mode == "killed_after_abort") return killed_after_abort(executable);
  const std::string lock_path = node_lock_path();
  auto lock = acquire_node_lock(lock_path);
  if (!lock) {
    say("failed: " + lock.error().message());
    return 1;
  }
  auto prepared = prepare_handover(file_sha256(executable), configured_data_port());
  if (!prepared) {
    say("failed: " + handover_error_text(prepared.error()));
    return 1;
  }
  const pid_t child = start_replacement(executable, prepared->record);
  if (auto ended = wait_for_claim(child, prepared->record_path)) return *ended;
  int status = 0;

  if (mode == "give_up") remove_aborted_handover_record(*prepared);
  if (mode == "abort_requested" || mode == "old_resumed" || mode == "abort_finalized" || mode == "foreign" ||
      mode == "keep_foreign") {
    auto failed = change_record(prepared->record_path, [&mode](HandoverRecord& r) {
      if (mode == "foreign" || mode == "keep_foreign") {
        r.generation = "fedcba9876543210fedcba9876543210";
        r.token = std::string(64, 'e');
      } else {
        move_record_to(r, *parse_handover_state(mode));
      }
    });
    if (failed) {
      say("failed: " + *failed);
      return 1;
    }
  }
  if (mode == "read_only") {
    // A file of root, read-only, mounted over the lock path: the replacement finds
    // a lock file it may neither write nor take away.
    const std::string other = lock_path + ".read-only";
    { std::ofstream(other) << "read-only\n"; }
    if (::chmod(other.c_str(), 0644) != 0 || ::mount(other.c_str(), lock_path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, lock_path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      say("failed: cannot mount a read-only file over the lock path: " + last_error().message());
      return 1;
    }
  }
  std::optional<pid_t> account;
  if (mode == "release_to_account" || mode == "release_to_hidden_account") {
    std::lock_guard g(lock->holder->m);
    account = lock_as_another_account(lock->holder->fd->get(), lock_path, mode == "release_to_hidden_account");
    if (!account) {
      say("failed: another account could not take a shared lock on the lock file");
      return 1;
    }
  }
  if (mode != "give_up" && mode != "keep_foreign" && mode != "keep") {
    std::lock_guard g(lock->holder->m);
    lock->holder->fd.reset();
  }
  const auto released = SteadyClock::now();
  bool reaped = false;
  if (mode == "release" || mode == "release_to_account" || mode == "release_to_hidden_account") {
    const std::string expected = std::to_string(child) + "\n";
    const auto takeover_deadline = released + kHangLimit;
    while (SteadyClock::now() < takeover_deadline) {
      auto text = read_file(lock_path);
      if (text && *text == expected && node_lock_held(lock_path)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - released).count();
        say("takeover_ms " + std::to_string(ms));
        break;
      }
      // The replacement ended without taking the node: the test reads its status.
      if (::waitpid(child, &status, WNOHANG) == child) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!reaped) ::waitpid(child, &status, 0);
  if (account) {
    ::kill(*account, SIGKILL);
    ::waitpid(*account, nullptr, 0);
  }
  say("replacement exited " + std::to_string(decoded(status)));
  say(node_lock_held(lock_path) ? "lock held" : "lock free");
  return decoded(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "prepare") {
    auto port = parse_u16(args[2]);
    return prepare(args[1], port.value_or(0));
  }
  if (args.size() == 3 && args[0] == "old-generation") return old_generation(args[1], args[2]);
  if (args.size() == 1 && args[0] == "readiness") {
    auto s = check_systemd_handover_support();
    say(nlohmann::json{{"required", s.required}, {"ready", s.ready}, {"detail", s.detail}}.dump());
    return 0;
  }
  std::fprintf(stderr, "usage: handover_driver prepare DIGEST OLD_PORT | old-generation EXECUTABLE MODE | readiness\n");
  return 2;
}
