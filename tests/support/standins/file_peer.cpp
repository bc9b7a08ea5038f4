/*
 * Runs a Python file server as a child process and exchanges state with it through files in a
 * private temporary directory. The constructor waits there for the child's port; afterwards faults
 * go in as one JSON file and logged requests come back as JSON lines. ServedFiles joins such a
 * server with a served tree and a destination tree, and builds download sources and targets from
 * them. The token and the digests are made by outside programs, not by C++ code.
 */
#include "support/standins/file_peer.hpp"

#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cstring>
#include <thread>

namespace gpuz::test {

namespace fs = std::filesystem;

namespace {

std::string script() { return gpuz::test::source_dir() + "/tests/support/standins/file_peer.py"; }

}  // namespace

FilePeer::FilePeer(std::string root, FilePeerOptions opts) : root_(std::move(root)), state_(make_temp_dir()) {
  std::vector<std::string> args = {kTestPython, script(), "serve", "--root", root_, "--state-dir", state_};
  if (opts.secret) args.insert(args.end(), {"--secret", *opts.secret});
  if (opts.node_id) args.insert(args.end(), {"--node-id", *opts.node_id});
  // The key path is read whenever a certificate path is set, so callers must give both.
  if (opts.tls_cert_path) args.insert(args.end(), {"--tls-cert", *opts.tls_cert_path, "--tls-key", *opts.tls_key_path});
  // Goes in last and at the very front, so the whole Python command becomes arguments of the
  // prefix: {a, b} gives "a b python script serve ...". An empty prefix changes nothing.
  args.insert(args.begin(), opts.prefix.begin(), opts.prefix.end());
  scheme_ = opts.tls_cert_path ? "https" : "http";
  ProcessOptions po;
  po.own_netns = false;  // the in-process client reaches it on the host's loopback
  proc_ = std::make_unique<Daemon>(args, po);
  // Python and aiohttp take seconds to start on a quiet machine and can take a
  // minute on a loaded one; only a hung stand-in takes longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(state_ + "/port")) {
      port_ = static_cast<std::uint16_t>(std::stoi(slurp(state_ + "/port")));
      return;
    }
    // A child that has ended will write no port, so its error output is reported now, not after
    // the full deadline.
    if (proc_->wait(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("file_peer.py did not start listening (needs aiohttp for " + std::string(kTestPython) +
                           "): " + proc_->err());
}

FilePeer::~FilePeer() {
  // The server is let go before its state directory is deleted. The error_code overload then keeps
  // a failed removal from throwing out of the destructor.
  proc_.reset();
  std::error_code ec;
  fs::remove_all(state_, ec);
}

// The path is appended straight after the port, so it must begin with a slash.
std::string FilePeer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void FilePeer::set_faults(const nlohmann::json& faults) {
  const std::string tmp = state_ + "/faults.json.tmp";
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the rename. The rename then swaps the file in one step, and a reader sees the old script or
  // the new one, not half of one.
  std::ofstream(tmp) << faults.dump();
  fs::rename(tmp, state_ + "/faults.json");
}

std::vector<PeerRequest> FilePeer::requests() const {
  std::vector<PeerRequest> out;
  std::istringstream lines(slurp(state_ + "/requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    PeerRequest r;
    r.path = j["path"];
    // A null or absent field leaves the optional empty, which keeps a header that was not sent
    // apart from one sent empty.
    if (!j["range"].is_null()) r.range = j["range"];
    if (!j["authorization"].is_null()) r.authorization = j["authorization"];
    r.status = j["status"];
    out.push_back(std::move(r));
  }
  return out;
}

void FilePeer::clear_requests() {
  std::error_code ec;
  fs::remove(state_ + "/requests.jsonl", ec);
}

ServedFiles::ServedFiles(FilePeerOptions opts)
    : dir(make_temp_dir()), served(dir + "/served"), dest_dir(dir + "/dest") {
  fs::create_directories(served);
  fs::create_directories(dest_dir);
  peer = std::make_unique<FilePeer>(served, std::move(opts));
}

ServedFiles::~ServedFiles() {
  // Reset by hand because members are destroyed only after this body, when the served tree would
  // already be gone.
  peer.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Parent directories are not created, so a name with a slash needs its folder to exist already.
std::string ServedFiles::add_file(const std::string& name, std::uint64_t size, std::uint32_t seed) {
  write_pattern_file(served + "/" + name, size, seed);
  return served + "/" + name;
}

fetch::DownloadSource ServedFiles::source(const std::string& name) const {
  fetch::DownloadSource s;
  s.url = peer->url("/" + name);
  s.retry.backoff_base = std::chrono::milliseconds(1);
  return s;
}

fetch::DownloadTarget ServedFiles::target(const std::string& name, std::uint64_t size) const {
  return fetch::DownloadTarget{dest_dir + "/" + name, size, nullptr};
}

std::string python_data_token(const std::string& secret, const std::string& grant_json) {
  ProcessOptions po;
  po.own_netns = false;
  auto r = run_process({kTestPython, script(), "token", "--secret", secret, "--grant", grant_json}, po);
  if (r.exit_code != 0) throw std::runtime_error("file_peer.py token failed: " + r.err);
  // The line end printed after the token is not part of it and is cut off below.
  std::string t = r.out;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

void write_pattern_file(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The + 1 keeps seed 0 from giving a zero state, which the shifts and xors below could never
  // leave.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  std::vector<char> buf(1 << 20);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    // The state runs on from one buffer to the next, so equal seeds give equal bytes and a shorter
    // file is a prefix of a longer one. A last block of 13 bytes takes 8 from one step and 5 from
    // the next.
    for (std::size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, n - i));
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string sha256sum_of(const std::string& path) {
  ProcessOptions po;
  po.own_netns = false;
  auto r = run_process({"sha256sum", path}, po);
  // The tool prints 64 hex digits before the file name; only the digits are kept.
  return r.out.substr(0, 64);
}

fetch::ModelSourcePlanFile plan_entry(const std::string& rel, const std::string& served_path,
                                        std::vector<fetch::ModelSourceRef> sources) {
  fetch::ModelSourcePlanFile f;
  f.rel_path = rel;
  // Size and digest are taken from the file as it is now, so it must be fully written before this
  // call and left alone afterwards.
  f.size_bytes = std::filesystem::file_size(served_path);
  f.integrity.digest = sha256sum_of(served_path);
  f.sources = std::move(sources);
  return f;
}

}  // namespace gpuz::test
