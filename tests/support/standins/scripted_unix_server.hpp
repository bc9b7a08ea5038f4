// An HTTP/1.1 server on a Unix socket that answers from a script, for testing
// the engine client's transport, versions and errors without an engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gpuz::test {

// One accepted connection as the script sees it.
class ScriptedConnection {
 public:
  explicit ScriptedConnection(int fd) : fd_(fd) {}
  // Writes bytes as they are (false once the peer is gone).
  bool send(const std::string& bytes);
  // Closes the connection after this request.
  void close() { close_ = true; }
  bool closing() const { return close_; }

 private:
  int fd_;
  bool close_ = false;
};

// A whole answer with Content-Length; `headers` are "Name: value" lines.
std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::vector<std::string>& headers = {});
// The head of a chunked answer, and one chunk of it ("" ends the body).
std::string chunked_head(int status, const std::vector<std::string>& headers = {});
std::string chunk(const std::string& data);
// One frame of the engine's multiplexed log body: the 8-byte header (stream,
// three zero bytes, big-endian length) and the payload.
std::string log_frame(std::uint8_t stream, const std::string& payload);

class ScriptedUnixServer {
 public:
  // Called for each request with its request line ("GET /_ping HTTP/1.1").
  using Script = std::function<void(const std::string& request_line, ScriptedConnection& conn)>;

  explicit ScriptedUnixServer(Script script);
  ~ScriptedUnixServer();
  ScriptedUnixServer(const ScriptedUnixServer&) = delete;
  ScriptedUnixServer& operator=(const ScriptedUnixServer&) = delete;

  const std::string& path() const { return path_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;
  // The body of each request, in the same order.
  std::vector<std::string> bodies() const;

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gpuz::test
