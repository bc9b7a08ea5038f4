// The scripted NFSv3 server of tests/fakes/nfs/ run as a child on loopback, for
// the origin client's fault tests: its port, an origin naming it, and the calls it
// logged (with --log-calls, one JSON object per call).
#pragma once

#include "node/manifest.hpp"
#include "support/process/process.hpp"
#include "support/build_paths.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gpuz::test {

class NfsFaultServer {
 public:
  explicit NfsFaultServer(std::vector<std::string> flags) {
    std::vector<std::string> args{"python3", gpuz::test::source_dir() + "/tests/fakes/nfs/fault_server.py"};
    args.insert(args.end(), flags.begin(), flags.end());
    ProcessOptions opts;
    opts.own_netns = false;
    daemon_ = std::make_unique<Daemon>(args, opts);
    // A python start can take seconds on a loaded machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0 && std::chrono::steady_clock::now() < give_up) {
      auto out = daemon_->out();
      if (auto at = out.find("ready "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 6)));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  std::uint16_t port() const { return port_; }
  SharedOriginNfs origin() const {
    SharedOriginNfs o;
    o.host = "127.0.0.1";
    o.export_ = "/export";
    o.nfsPort = port_;
    o.mountPort = port_;
    return o;
  }
  std::string log() const { return daemon_->err(); }
  // The logged calls, in order; lines that are not JSON (a traceback) are skipped.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(daemon_->err());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  std::size_t count(const std::string& proc) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c["proc"] == proc ? 1 : 0;
    return n;
  }

 private:
  std::unique_ptr<Daemon> daemon_;
  std::uint16_t port_ = 0;
};

}  // namespace gpuz::test
