// The listeners' reading of raw requests, as any client that can reach the port
// meets it, with no credential: the input is every byte a client sends on one
// real loopback connection before it ends its sending, and the server reads one
// request after another from it until one does not come.
//
// What it reads is held against the bytes themselves, read here by the rules of
// HTTP/1.1 apart from the server's parser: a request whose head and framing are
// plainly well formed is read with its method, target, version, headers (in
// order, values without the blanks around them) and keep-alive as sent, and the
// next request starts right after its body. The refusals the listeners rely on
// are required: a version other than 1.0 and 1.1, a Connection list with an
// element that is no token, a length that is no number or is given twice with
// two values, a body past the limit, and a Transfer-Encoding (its name in any
// case) whose body's end cannot be known or whose coding no listener decodes. Where
// the bytes are of a shape those rules leave open (obsolete line folding, bytes
// past ASCII, a head near the limit), what follows is not judged.
#include "base/io_shards.hpp"
#include "base/runtime.hpp"
#include "net/server/http_serve.hpp"

#include "../fuzz_input.hpp"
#include "../request_reference.hpp"
#include "../wire_reference.hpp"
#include "../../tests/support/loopback_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace net = gpuz::net;
using gpuz::awaitable;

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

using namespace gpuz::fuzz::request;

// Everything the server read from a connection that carried `bytes`.
std::vector<gpuz::Result<net::ServerRequest, net::RequestEnd>> served(std::string_view bytes) {
  // On 127.0.0.1 alone: nothing from outside the host is ever fed to the reader.
  static auto listener = net::TcpServerListener::bind_loopback_v4(0, 4);
  if (!listener) std::abort();
  const std::uint16_t port = listener->port();
  // Connected before the server accepts: the handshake completes in the backlog.
  const int fd = gpuz::test::connect_loopback(port);
  if (fd < 0) std::abort();
  // The client sends everything, ends its sending, and reads until the server closes.
  std::thread client([fd, bytes] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    (void)gpuz::test::read_to_end(fd);
    ::close(fd);
  });
  std::vector<gpuz::Result<net::ServerRequest, net::RequestEnd>> got;
  const auto loop = gpuz::next_io_shard();
  gpuz::block_on(gpuz::run_on_loop(loop, [&]() -> awaitable<void> {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return;
    net::ServerConnection conn = std::move(accepted).value();
    conn.keep_to(loop);
    // A limit only a hang reaches: every byte is sent before the reads begin to matter.
    for (int i = 0; i < 1000; ++i) {
      auto r = co_await conn.read_request(std::chrono::seconds(60));
      const bool more = r.ok();
      got.push_back(std::move(r));
      if (!more) break;
    }
    conn.close();
  }()));
  client.join();
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = gpuz::fuzz::as_text(data, size);
  const auto got = served(bytes);
  GPUZ_FUZZ_CHECK(!got.empty() && !got.back().ok());
  std::string_view rest = bytes;
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto [expected, taken, body, in_body] = next_request(rest, kHeadLimit, kBodyLimit);
    if (std::holds_alternative<Unjudged>(expected)) return 0;
    if (const auto* refused = std::get_if<RefusedAs>(&expected)) {
      if (got[i].ok() || !refused->admits(got[i].error())) {
        std::fprintf(stderr, "oracle failed: request %zu must be refused as %s, the server %s %s\n", i,
                     end_name(refused->kind), got[i].ok() ? "read" : "ended it as",
                     got[i].ok() ? got[i]->target.c_str() : end_name(got[i].error()));
        std::abort();
      }
      return 0;
    }
    if (const auto* end = std::get_if<net::RequestEnd>(&expected)) {
      if (got[i].ok() || got[i].error() != *end) {
        std::fprintf(stderr, "oracle failed: request %zu must end the connection as %s, the server %s %s\n", i,
                     end_name(*end), got[i].ok() ? "read" : "ended it as",
                     got[i].ok() ? got[i]->target.c_str() : end_name(got[i].error()));
        std::abort();
      }
      return 0;
    }
    const auto& want = std::get<net::ServerRequest>(expected);
    if (!got[i].ok()) {
      std::fprintf(stderr, "oracle failed: request %zu (%s %s) was refused as %s\n", i, want.method.c_str(),
                   want.target.c_str(), end_name(got[i].error()));
      std::abort();
    }
    const auto& r = *got[i];
    GPUZ_FUZZ_CHECK(r.method == want.method && r.target == want.target && r.version == want.version);
    if (r.headers != want.headers) {
      for (const auto& [n, v] : r.headers) std::fprintf(stderr, "read:     [%s] [%s]\n", n.c_str(), v.c_str());
      for (const auto& [n, v] : want.headers) std::fprintf(stderr, "expected: [%s] [%s]\n", n.c_str(), v.c_str());
      GPUZ_FUZZ_CHECK(r.headers == want.headers);
    }
    GPUZ_FUZZ_CHECK(r.keep_alive == want.keep_alive);
    rest.remove_prefix(taken);
  }
  return 0;
}
