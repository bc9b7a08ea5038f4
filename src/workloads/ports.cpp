/*
 * Tests a port by really binding and listening on it, so the kernel's own refusal is the answer;
 * the descriptor closes on return, and nothing holds the port afterwards.
 */
#include "workloads/ports.hpp"

#include "base/files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace gpuz {

Result<void, std::string> probe_free_tcp_port(std::uint16_t port) {
  // Reads errno, so it must run right after the failing call, before closing fd can overwrite it.
  auto failure = [] { return Err{std::error_code(errno, std::system_category()).message()}; };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure();
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failure();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failure();
  if (::listen(fd.get(), 128) != 0) return failure();
  return {};
}

}  // namespace gpuz
