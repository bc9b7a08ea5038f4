// What the harness and corpus tests share: a minisign key pair made by the tool
// itself with signatures bound to an artifact and a build, and a release endpoint
// over HTTPS on loopback serving fixed files and noting every request.
#pragma once

#include "base/files.hpp"
#include "selfupdate/release.hpp"
#include "support/loopback_pki.hpp"
#include "support/process.hpp"
#include "support/tls_test_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gpuz::test {

inline ProcessResult run_minisign(std::vector<std::string> args) {
  args.insert(args.begin(), "minisign");
  ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 30;
  return run_process(args, opts);
}

// A key pair in `dir`, without a password.
class MinisignKey {
 public:
  explicit MinisignKey(std::filesystem::path dir) : dir_(std::move(dir)) {
    auto r = run_minisign({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    EXPECT_EQ(r.exit_code, 0) << "minisign -G failed (Debian package minisign): " << r.err;
    auto text = read_file(dir_ / "key.pub");
    if (text) {
      // The second line of the public key file is the key itself.
      auto lf = text->find('\n');
      public_key_ = text->substr(lf + 1, text->find('\n', lf + 1) - lf - 1);
    }
  }
  const std::string& public_key() const { return public_key_; }

  // Signs `file` into "{file}.minisig" with the trusted comment "{artifact}@{build}".
  void sign(const std::filesystem::path& file, const std::string& artifact, const std::string& build) const {
    auto r = run_minisign({"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x",
                           file.string() + ".minisig", "-t", artifact + "@" + build});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

 private:
  std::filesystem::path dir_;
  std::string public_key_;
};

// A release endpoint: GET of a known path answers its body, anything else 404.
class ReleaseEndpoint {
 public:
  explicit ReleaseEndpoint(std::map<std::string, std::string> files)
      : files_(std::move(files)), server_(loopback_server_context(), [this](TlsServerConn& conn) { serve(conn); }) {}

  std::string base() const { return fmt::format("https://127.0.0.1:{}/api/releases", server_.port()); }
  std::shared_ptr<modules::ArtifactFetcher> fetcher() const {
    return std::make_shared<modules::HttpsArtifactFetcher>(loopback_pki().at("ca").cert_pem);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }
  int connections() const { return server_.accepted(); }

 private:
  void serve(TlsServerConn& conn) {
    const std::string head = conn.read_request();
    const auto sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lk(m_);
      requests_.push_back(path);
    }
    auto it = files_.find(path);
    if (it == files_.end()) {
      conn.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", it->second.size()) +
               it->second);
  }

  std::map<std::string, std::string> files_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  ScriptedTlsServer server_;
};

}  // namespace gpuz::test
