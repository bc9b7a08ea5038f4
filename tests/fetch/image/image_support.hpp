// What the engine image staging tests share: a node identity folder, a
// controller that answers grant refreshes and keeps every message, and the
// staging's surroundings in a temporary folder.
#pragma once

#include "base/fnv1a.hpp"
#include "connection/dispatch.hpp"
#include "module/outbound.hpp"
#include "identity.hpp"
#include "fetch/image/engine_image.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace gpuz::test {

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// An identity folder as enrollment leaves it, with these PEM texts.
inline void write_node_identity(const std::filesystem::path& dir, std::string_view ca, std::string_view cert,
                                std::string_view key) {
  write_text(dir / "ca.pem", ca);
  write_text(dir / "cert.pem", cert);
  write_text(dir / "key.pem", key);
  IdentityMeta meta{"node-b", "org", "worker", "2099-01-01T00:00:00Z", "pin", "wss://127.0.0.1:1/ws/worker"};
  write_text(dir / "identity.json", write_identity_meta(meta).value());
}

// Reads the outbound queue until stopped (at most a minute), answering each
// grant refresh request with `grant` and keeping every message.
class RefreshingController {
 public:
  RefreshingController(OutboundReceiver rx, std::string grant) : rx_(std::move(rx)), grant_(std::move(grant)) {
    thread_ = std::thread([this] {
      using namespace std::chrono_literals;
      for (int i = 0; i < 12'000 && !stop_; ++i) {
        auto m = rx_.try_receive();
        if (!m) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        if (m->type == "worker:transfer_grant_refresh_request")
          complete_grant_refresh(Json{{"requestId", m->payload["requestId"]}, {"grant", grant_}});
        std::lock_guard lk(m_);
        seen_.push_back(std::move(*m));
      }
    });
  }
  ~RefreshingController() { stop(); }
  // Stops after what is queued now was read.
  void stop() {
    if (!thread_.joinable()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop_ = true;
    thread_.join();
    // What the reader had no turn for on a loaded machine is still queued: keep it.
    while (auto m = rx_.try_receive()) {
      std::lock_guard lk(m_);
      seen_.push_back(std::move(*m));
    }
  }
  std::vector<WsMessage> of_type(std::string_view type) {
    std::lock_guard lk(m_);
    std::vector<WsMessage> out;
    for (const auto& m : seen_)
      if (m.type == type) out.push_back(m);
    return out;
  }

 private:
  OutboundReceiver rx_;
  std::string grant_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<WsMessage> seen_;
  std::thread thread_;
};

// A node's folders for one staging: runtime, identity and engine certificates.
struct StagingFolders {
  TempDir tmp;
  std::filesystem::path runtime() const { return tmp.path / "run"; }
  std::filesystem::path identity() const { return tmp.path / "identity"; }
  std::filesystem::path certs() const { return tmp.path / "certs.d"; }

  fetch::EngineImageStaging env(std::shared_ptr<const DockerClient> docker, const OutboundSender& out) const {
    fetch::EngineImageStaging e;
    e.docker = std::move(docker);
    e.node_id = "node-b";
    e.outbound = out;
    e.runtime_dir = runtime();
    e.identity_dir = identity();
    e.certs_base = certs();
    e.grant_refresh_timeout = std::chrono::seconds(5);
    return e;
  }
};

}  // namespace gpuz::test
