/*
 * Serves HTTP requests on a Unix socket by calling a script, with one thread for each accepted
 * connection. The acceptor thread starts serve(), which cuts requests out of the byte stream,
 * records them under m_ and lets the script answer through a ScriptedConnection. The destructor
 * sets stop_ and joins the acceptor before the connection threads, since only the acceptor adds to
 * that list. The free functions build the bytes a script sends.
 */
#include "support/standins/scripted_unix_server.hpp"

#include "support/process/process.hpp"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace gpuz::test {

namespace {

std::string head_lines(const std::vector<std::string>& headers) {
  std::string out;
  for (const auto& h : headers) out += h + "\r\n";
  return out;
}

}  // namespace

bool ScriptedConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::vector<std::string>& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + head_lines(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked_head(int status, const std::vector<std::string>& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\n" + head_lines(headers) +
         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// The size is in hex and counts only the data: 26 bytes give "1a", and empty data gives "0" and a
// blank line, which ends the body.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

ScriptedUnixServer::ScriptedUnixServer(Script script) : script_(std::move(script)) {
  dir_ = make_temp_dir();
  path_ = dir_ + "/engine.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("scripted server cannot listen on " + path_ + ": " + std::strerror(errno));
  // Started once the socket listens, so a client may connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedUnixServer::~ScriptedUnixServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock but joined without it, because serve() needs m_ to
    // record a request.
    std::lock_guard lk(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> ScriptedUnixServer::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

std::vector<std::string> ScriptedUnixServer::bodies() const {
  std::lock_guard lk(m_);
  return bodies_;
}

void ScriptedUnixServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lk(m_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedUnixServer::serve(int fd) {
  std::string buf;
  char tmp[4096];
  // Every wait is short and checks the stop flag; a connection lives at most as
  // long as the server.
  while (!stop_) {
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      continue;
    }
    std::string head = buf.substr(0, end);
    // What stays in the buffer is the start of the body and perhaps the next request, which the
    // next round parses without reading first.
    buf.erase(0, end + 4);
    // The client sends bodies with Content-Length only.
    std::size_t body_len = 0;
    if (auto cl = head.find("Content-Length: "); cl != std::string::npos) body_len = std::stoul(head.substr(cl + 16));
    while (buf.size() < body_len && !stop_) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    // If the peer left early, the part that arrived is recorded and the script still runs.
    std::string body = buf.substr(0, std::min(body_len, buf.size()));
    buf.erase(0, body.size());
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the script runs, so a client holding its answer finds its request listed.
      // One lock for both pushes keeps the two lists in step.
      std::lock_guard lk(m_);
      requests_.push_back(line);
      bodies_.push_back(std::move(body));
    }
    ScriptedConnection conn(fd);
    // Runs without the lock and on the connection's own thread, so a script with shared state must
    // guard it when several connections are open.
    script_(line, conn);
    if (conn.closing()) break;
  }
  ::close(fd);
}

// The length is split by hand, high byte first, whatever the machine's byte order: 300 bytes give
// 0, 0, 1, 44 in bytes 4 to 7.
std::string log_frame(std::uint8_t stream, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

}  // namespace gpuz::test
