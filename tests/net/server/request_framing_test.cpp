#include "net/server/http_serve.hpp"
#include "net/read_buffer.hpp"
#include "net/server/parsed_read.hpp"
#include "support/co_test.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::net {
namespace {

// A request's Transfer-Encoding, all of its fields read as one list: chunked alone
// is a body the listener can find the end of; a list that does not end in chunked
// is not (its bytes would be read as the next request); codings before chunked are
// not decoded here.
TEST(RequestFraming, TransferCodings) {
  struct Row {
    const char* name;
    unsigned version;
    HeaderList headers;
    std::optional<RequestEnd> fault;
  };
  const std::vector<Row> rows = {
      {"none", 11, {{"Content-Length", "4"}}, std::nullopt},
      {"chunked", 11, {{"Transfer-Encoding", "chunked"}}, std::nullopt},
      {"any letter case and blanks", 11, {{"transfer-encoding", " Chunked\t"}}, std::nullopt},
      {"empty list elements", 11, {{"Transfer-Encoding", ", chunked,"}}, std::nullopt},
      {"chunked then gzip", 11, {{"Transfer-Encoding", "chunked, gzip"}}, RequestEnd::UnframedBody},
      {"a word holding chunked", 11, {{"Transfer-Encoding", "xchunked"}}, RequestEnd::UnframedBody},
      {"gzip alone", 11, {{"Transfer-Encoding", "gzip"}}, RequestEnd::UnframedBody},
      {"gzip beside a length", 11, {{"Transfer-Encoding", "gzip"}, {"Content-Length", "4"}}, RequestEnd::UnframedBody},
      {"an empty value", 11, {{"Transfer-Encoding", ""}}, RequestEnd::UnframedBody},
      {"chunked with a parameter", 11, {{"Transfer-Encoding", "chunked;x=1"}}, RequestEnd::UnframedBody},
      {"chunked twice", 11, {{"Transfer-Encoding", "chunked, chunked"}}, RequestEnd::UnframedBody},
      {"chunked on HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, RequestEnd::UnframedBody},
      {"gzip before chunked", 11, {{"Transfer-Encoding", "gzip, chunked"}}, RequestEnd::UnsupportedCoding},
      {"gzip and chunked in two fields", 11, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       RequestEnd::UnsupportedCoding},
      {"chunked and gzip in two fields", 11, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
       RequestEnd::UnframedBody},
  };
  for (const auto& row : rows) EXPECT_EQ(transfer_coding_fault(row.version, row.headers), row.fault) << row.name;
}

// Whether the client lets the connection stay: every Connection field is read, as
// one list; "close" anywhere ends it, and HTTP/1.0 stays only when asked to.
TEST(RequestFraming, KeepAlive) {
  struct Row {
    const char* name;
    unsigned version;
    HeaderList headers;
    bool keep_alive;
  };
  const std::vector<Row> rows = {
      {"1.1 without a field", 11, {}, true},
      {"1.1 close", 11, {{"Connection", "close"}}, false},
      {"1.1 close in any case, among others", 11, {{"connection", "Upgrade, CLOSE ,te"}}, false},
      {"1.1 close in a second field", 11, {{"Connection", "keep-alive"}, {"Connection", "close"}}, false},
      {"1.1 close in a field after others", 11,
       {{"Connection", "te"}, {"Host", "a"}, {"connection", ", close"}}, false},
      {"1.1 a word holding close", 11, {{"Connection", "closed, xclose"}}, true},
      {"1.0 without a field", 10, {}, false},
      {"1.0 keep-alive", 10, {{"Connection", "Keep-Alive"}}, true},
      {"1.0 keep-alive in a second field", 10, {{"Connection", "te"}, {"Connection", "keep-alive"}}, true},
      {"1.0 keep-alive and close", 10, {{"Connection", "keep-alive"}, {"Connection", "close"}}, false},
      {"1.0 close before keep-alive", 10, {{"Connection", "close, keep-alive"}}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(keeps_connection_open(row.version, row.headers), row.keep_alive) << row.name;
}

// A stream that hands out its bytes in the pieces given, one a read at most, then
// the end of the stream: a head that arrives in TLS records comes like this.
class PieceStream {
 public:
  explicit PieceStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (next_ == pieces_.size()) {
      ec = asio::error::eof;
    } else {
      n = asio::buffer_copy(buffers, asio::buffer(pieces_[next_]) + at_);
      at_ += n;
      if (at_ == pieces_[next_].size()) ++next_, at_ = 0;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [ec, n](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0, at_ = 0;
};

// A request head of exactly `size` bytes that announces a body of four.
std::string head_of(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n";
  for (int i = 0; size - head.size() > 200; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
  head += "X-Last: " + std::string(size - head.size() - 12, 'v') + "\r\n\r\n";
  return head;
}

std::vector<std::string> pieces_of(const std::string& bytes, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) out.push_back(bytes.substr(at, piece));
  return out;
}

// The head limit holds for the whole head however it arrives: the parser takes a
// head's complete lines as they come and, on its own, counts only what is left.
CO_TEST(RequestFraming, HeadLimitHoldsWhateverPiecesTheHeadComesIn) {
  constexpr std::size_t kLimit = 16 * 1024;
  struct Row {
    const char* name;
    std::size_t head;
    std::size_t piece;
    bool read;
  };
  const std::vector<Row> rows = {
      {"the limit in one piece", kLimit, 64 * 1024, true},
      {"the limit in 1 KiB pieces", kLimit, 1024, true},
      {"one byte past, in one piece", kLimit + 1, 64 * 1024, false},
      {"one byte past, in 1 KiB pieces", kLimit + 1, 1024, false},
      {"half again, in 10 KiB pieces", kLimit + kLimit / 2, 10 * 1024, false},
      {"twice the limit, in pieces of the limit less one", 2 * kLimit, kLimit - 1, false},
  };
  for (const auto& row : rows) {
    const std::string head = head_of(row.head);
    EXPECT_EQ(head.size(), row.head) << row.name;
    // Its body and a pipelined request behind it: the head's read stops at its
    // end, the message's at the body's.
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    PieceStream stream(pieces_of(head + "abcd" + next, row.piece));
    boost::beast::flat_buffer buffer = bounded_parser_buffer(kLimit);
    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    parser.header_limit(kLimit);
    auto ec = co_await read_parsed(stream, buffer, parser, true, kLimit);
    if (!row.read) {
      EXPECT_EQ(ec, boost::beast::http::error::header_limit) << row.name << ": " << ec.message();
      continue;
    }
    EXPECT_FALSE(ec) << row.name << ": " << ec.message();
    EXPECT_TRUE(parser.is_header_done() && !parser.is_done()) << row.name;
    ec = co_await read_parsed(stream, buffer, parser, false, kLimit);
    EXPECT_FALSE(ec) << row.name << ": " << ec.message();
    EXPECT_EQ(parser.get().body(), "abcd") << row.name;
    const auto left = std::string(static_cast<const char*>(buffer.data().data()), buffer.size());
    EXPECT_TRUE(next.starts_with(left)) << row.name << ": left [" << left << "]";
  }
}

}  // namespace
}  // namespace gpuz::net
