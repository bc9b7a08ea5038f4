// Signed releases for tests: a minisign key pair made by the tool itself (or the
// one the build tree embeds) with signatures bound to an artifact and a build, and
// a release endpoint over HTTPS on loopback serving fixed files and noting every
// request.
#pragma once

#include "base/files.hpp"
#include "node/build_info.hpp"
#include "selfupdate/release.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/process/process.hpp"
#include "support/standins/tls_test_server.hpp"
#include "support/build_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gpuz::test {

// The built executable's bytes with every copy of its build id's 14-digit stamp
// moved to `stamp`: another build id and digest, still the same program.
inline std::string restamped_build(const std::string& bytes, const std::string& stamp) {
  const std::string id = build::kBuildId;
  std::string out = bytes;
  std::size_t found = 0;
  for (auto pos = out.find(id); pos != std::string::npos; pos = out.find(id, pos + id.size())) {
    out.replace(pos, 14, stamp);
    ++found;
  }
  EXPECT_GT(found, 0u) << "the build id is not in the executable";
  return out;
}

// The built executable at `dest` without its symbols: a test that installs and
// updates the worker moves the executable several times (the node's copy, the
// release, its download, the backup), and the sanitized build is a quarter of a
// gigabyte, mostly debug data. The program is the same. The result of objcopy.
inline ProcessResult install_stripped_worker(const std::filesystem::path& dest) {
  ProcessOptions opts;
  opts.own_netns = false;
  return run_process({"objcopy", "--strip-all", worker_bin(), dest.string()}, opts);
}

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
    load_public_key();
  }

  // The pair the build tree made for its tests, whose public half the test build
  // embeds: releases it signs are trusted by the built worker.
  static MinisignKey of_build_tree() {
    const std::filesystem::path dir = gpuz::test::release_key_dir();
    EXPECT_TRUE(!dir.empty() && std::filesystem::exists(dir / "key.sec"))
        << "this build tree embeds no test release key: configure it with -DGPUZ_TEST_RELEASE_KEY=ON "
           "(as `make build-test` does), not with a key of its own (GPUZ_UPDATE_PUBKEY)";
    return MinisignKey(dir, Existing{});
  }

  const std::string& public_key() const { return public_key_; }

  // Signs `file` into "{file}.minisig" with the trusted comment "{artifact}@{build}".
  void sign(const std::filesystem::path& file, const std::string& artifact, const std::string& build) const {
    auto r = run_minisign({"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x",
                           file.string() + ".minisig", "-t", artifact + "@" + build});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // Signs `bytes` as `artifact`@`build`, through a file in `scratch`; the signature text.
  std::string sign_bytes(const std::filesystem::path& scratch, const std::string& bytes, const std::string& artifact,
                         const std::string& build) const {
    const auto file = scratch / fmt::format("signed-{}", counter_++);
    EXPECT_TRUE(write_file_atomic(file, bytes, 0600));
    sign(file, artifact, build);
    auto sig = read_file(file.string() + ".minisig");
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".minisig");
    return sig ? *sig : std::string();
  }

 private:
  struct Existing {};
  MinisignKey(std::filesystem::path dir, Existing) : dir_(std::move(dir)) { load_public_key(); }
  void load_public_key() {
    auto text = read_file(dir_ / "key.pub");
    if (text) {
      // The second line of the public key file is the key itself.
      auto lf = text->find('\n');
      public_key_ = text->substr(lf + 1, text->find('\n', lf + 1) - lf - 1);
    }
  }

  std::filesystem::path dir_;
  std::string public_key_;
  mutable int counter_ = 0;
};

// A release endpoint: GET of a known path answers its body, anything else 404.
class ReleaseEndpoint {
 public:
  explicit ReleaseEndpoint(std::map<std::string, std::string> files)
      : files_(std::move(files)), server_(loopback_server_context(), [this](TlsServerConn& conn) { serve(conn); }) {}
  ~ReleaseEndpoint() { release(); }

  std::string base() const { return fmt::format("https://127.0.0.1:{}/api/releases", server_.port()); }
  std::shared_ptr<gpuz::selfupdate::ArtifactFetcher> fetcher() const {
    return std::make_shared<gpuz::selfupdate::HttpsArtifactFetcher>(loopback_pki().at("ca").cert_pem);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }
  int connections() const { return server_.accepted(); }

  // Requests for `path` wait (after they were noted) until `release` is called: a
  // download that is still under way.
  void hold(const std::string& path) {
    std::lock_guard lk(m_);
    held_.insert(path);
  }
  void release() {
    {
      std::lock_guard lk(m_);
      held_.clear();
    }
    released_.notify_all();
  }
  // Waits until `path` was asked for, at most 30 s; whether it was.
  bool wait_for_request(const std::string& path) const {
    std::unique_lock lk(m_);
    return requested_.wait_for(lk, std::chrono::seconds(30), [&] {
      return std::find(requests_.begin(), requests_.end(), path) != requests_.end();
    });
  }

 private:
  void serve(TlsServerConn& conn) {
    const std::string head = conn.read_request();
    const auto sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      std::unique_lock lk(m_);
      requests_.push_back(path);
      requested_.notify_all();
      released_.wait_for(lk, std::chrono::seconds(60), [&] { return held_.count(path) == 0; });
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
  mutable std::condition_variable requested_;
  std::condition_variable released_;
  std::set<std::string> held_;
  std::vector<std::string> requests_;
  ScriptedTlsServer server_;
};

}  // namespace gpuz::test
