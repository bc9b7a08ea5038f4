/*
 * Runs two Python helpers for tests and reads back what they leave on disk. TestPki runs its
 * script to completion and loads the resulting certificates into memory, while TestController
 * forks a long-lived server and learns that it is ready from a port file in the state directory.
 * After that, the server's output reaches the test through files in that directory. The accessors
 * for certificates, token, log and recorded traffic read their file again on each call, so they
 * show the state at that moment and also work after stop().
 */
#include "support/controller/test_controller.hpp"

#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/build_paths.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::test {

namespace fs = std::filesystem;

namespace {

std::string support_script(const char* name) { return gpuz::test::source_dir() + "/tests/support/controller/" + name; }


void spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

// Only the end is trimmed: "8443\r\n" becomes "8443", while leading spaces stay.
std::string trim_copy(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Standard error appears only in the exception; on success it is dropped.
std::string shell_output(const std::string& command) {
  ProcessOptions opts;
  opts.own_netns = false;
  auto r = run_process({"sh", "-c", command}, opts);
  if (r.exit_code != 0) {
    throw std::runtime_error("command failed (" + std::to_string(r.exit_code) + "): " + command + "\n" + r.err);
  }
  return r.out;
}

// ---- TestPki

TestPki::TestPki(const nlohmann::json& spec) {
  dir_ = make_temp_dir();
  const std::string spec_path = dir_ + "/spec.json";
  spit(spec_path, spec.dump());
  ProcessOptions opts;
  opts.own_netns = false;
  auto r = run_process({kTestPython, support_script("test_pki.py"), dir_, spec_path}, opts);
  if (r.exit_code != 0) {
    throw std::runtime_error("test_pki.py failed (" + std::to_string(r.exit_code) + ", is " + kTestPython +
                             " with python3-cryptography installed?): " + r.err);
  }
  // The script leaves three files per entry, named after it: "leaf" gives leaf.pem, leaf.key.pem
  // and leaf.pin. Names must therefore be unique within a spec.
  for (const auto& item : spec) {
    const std::string name = item.at("name").get<std::string>();
    PkiEntity e;
    e.cert_path = dir_ + "/" + name + ".pem";
    e.key_path = dir_ + "/" + name + ".key.pem";
    e.cert_pem = slurp(e.cert_path);
    e.key_pem = slurp(e.key_path);
    e.pin = trim_copy(slurp(dir_ + "/" + name + ".pin"));
    entities_[name] = std::move(e);
  }
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, which in a destructor would end
  // the whole test program.
  fs::remove_all(dir_, ec);
}

// The map is filled only in the constructor, so the reference stays valid as long as this object
// lives.
const PkiEntity& TestPki::at(const std::string& name) const {
  auto it = entities_.find(name);
  if (it == entities_.end()) throw std::runtime_error("no test certificate named " + name);
  return it->second;
}

// The PEM texts are joined without a separator, so each must end with its own newline. An unknown
// name throws from at().
std::string TestPki::chain_pem(std::initializer_list<std::string> names) const {
  std::string out;
  for (const auto& n : names) out += at(n).cert_pem;
  return out;
}

// ---- TestController

TestController::TestController(TestControllerOptions opts)
    : own_netns_(opts.own_netns && opts.netns.empty()), netns_(opts.netns), host_(opts.host) {
  // Only a directory made here is deleted by the destructor; the caller's own stays, so that a
  // second controller can start from it.
  if (opts.state_dir.empty()) {
    state_dir_ = make_temp_dir();
    own_state_dir_ = true;
  } else {
    state_dir_ = opts.state_dir;
  }
  std::error_code ec;
  // In a reused directory, a port file from the previous run would end the wait below at once with
  // the old port, so it must go before the fork.
  fs::remove(state_dir_ + "/port", ec);
  fs::remove(state_dir_ + "/discovery_port", ec);
  const std::string config_path = state_dir_ + "/config.json";
  spit(config_path, opts.config.dump());
  const std::string log_path = state_dir_ + "/controller.log";

  std::vector<std::string> args;
  // A named namespace comes first, then a new one; with neither, the prefix stays empty and Python
  // is started directly.
  if (!netns_.empty()) {
    args = {"ip", "netns", "exec", netns_};
  } else if (own_netns_) {
    // `unshare` without --fork and `exec` keep one process id from here to
    // Python, so /proc/{pid}/ns/net names the controller's namespace.
    args = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
  }
  // The last "sh" of the unshare prefix fills $0, so that "$@" begins with the interpreter
  // appended here.
  for (auto a : {std::string(kTestPython), support_script("test_controller.py"), std::string("--state-dir"),
                 state_dir_, std::string("--config"), config_path, std::string("--host"), opts.host,
                 std::string("--port"), std::to_string(opts.port)}) {
    args.push_back(a);
  }
  // Prepared before the fork, because allocating memory in the child of a multi-threaded process
  // can block on a lock that another thread held.
  const ExecImage image(args);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    // O_TRUNC limits the log to this run, also in a reused directory. Standard output and error
    // share this one descriptor, so neither overwrites the other.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    image.exec();
  }

  // It makes its CA and certificates first: on a loaded machine that alone can
  // take a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (;;) {
    // Empty text counts as "not ready yet" and leads to another round.
    std::string port_text = trim_copy(slurp(state_dir_ + "/port"));
    if (!port_text.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoi(port_text));
      return;
    }
    int status = 0;
    // With WNOHANG the call gives 0 while the child runs. A match means it has ended and been
    // reaped, so its id must not be used any more.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("test controller exited before listening (needs " + std::string(kTestPython) +
                               " with python3-aiohttp and python3-cryptography):\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, so the child has to be stopped
      // here.
      stop();
      throw std::runtime_error("test controller did not listen within 180 s:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The server is stopped first, so that it no longer writes into the directory being removed.
TestController::~TestController() {
  stop();
  if (own_state_dir_) {
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
  }
}

void TestController::stop() {
  // Makes a second call do nothing, and keeps -1 away from kill(), which would take it as every
  // process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    // After 5 s of SIGTERM being ignored, SIGKILL follows; it cannot be caught, so the wait after
    // it may block.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::string TestController::address() const { return "wss://" + host_ + ":" + std::to_string(port_); }

std::uint16_t TestController::discovery_port() const {
  std::string text = trim_copy(slurp(state_dir_ + "/discovery_port"));
  return text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
}
std::string TestController::ca_pem() const { return slurp(state_dir_ + "/ca.pem"); }
std::string TestController::ca_pin() const { return trim_copy(slurp(state_dir_ + "/pin")); }
std::string TestController::token() const { return trim_copy(slurp(state_dir_ + "/token")); }
std::string TestController::log() const { return slurp(state_dir_ + "/controller.log"); }

std::vector<nlohmann::json> TestController::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(slurp(state_dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> TestController::discovery_queries() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(slurp(state_dir_ + "/discovery.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // A line still being written is taken at the next look.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!line.empty() && !j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> TestController::ws_events() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(slurp(state_dir_ + "/ws.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // A line still being written is taken at the next look.
    if (!line.empty()) {
      // With exceptions off, parse gives a discarded value for incomplete text. No read position
      // is kept, so the next call sees that line again from its start.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
  }
  return out;
}

// The namespace made by unshare has no name and is reached through the running process: pid 4242
// gives "nsenter --net=/proc/4242/ns/net --". A prefix taken earlier must not be used after
// stop().
std::vector<std::string> TestController::netns_prefix() const {
  if (!netns_.empty()) return {"ip", "netns", "exec", netns_};
  if (!own_netns_ || pid_ <= 0) return {};
  return {"nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--"};
}

}  // namespace gpuz::test
