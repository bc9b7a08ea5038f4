// A loopback TCP listener that answers each connection with the next canned
// reply (or closes it at once for an empty one) and keeps what it was sent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gpuz::test {

class CannedHttpServer {
 public:
  // The last reply is repeated once the list is used up.
  explicit CannedHttpServer(std::vector<std::string> replies);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;

 private:
  void run();
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<std::string> replies_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace gpuz::test
