// A request read through its parser one socket read at a time, each read a wait
// of the serving task's own. A task ended while it reads (a connection closed to
// make room) then stops at once, whatever the request's state: an end that comes
// between two reads of a composed read (Beast's, which starts its next read
// without asking whether it was ended) would otherwise be lost, and the
// connection kept until its time limit, as long as its client keeps it half-sent.
#pragma once

#include "base/runtime.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace gpuz::net {

// Reads from `stream` into `buffer` and through `parser` until the parser has
// the whole head (`head_only`) or the whole message, as Beast's own reads do: an
// end of the stream before any byte is `end_of_stream`, one in the middle is the
// parser's error (`partial_message`), a buffer that cannot take another byte is
// `buffer_overflow`, a head longer than `head_limit` bytes is `header_limit`. The
// parser's or the socket's error; none once read.
//
// The head's length is counted here: the parser takes a head's complete lines out
// of the buffer as they come and holds its own limit only against what is left,
// so a head that arrives in pieces (TLS records, say) could run past the limit by
// the size of the first piece.
template <class Stream, bool isRequest>
awaitable<boost::system::error_code> read_parsed(Stream& stream, boost::beast::flat_buffer& buffer,
                                                 boost::beast::http::basic_parser<isRequest>& parser, bool head_only,
                                                 std::size_t head_limit) {
  namespace http = boost::beast::http;
  const auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
  std::size_t head_taken = 0;  // the bytes of the head the parser took so far
  boost::system::error_code ec;
  while (!done()) {
    if (buffer.size() > 0) {
      // As Beast's: a head alone stops at its end, a whole message takes what
      // follows; but never past the head's end in the same step, so that what
      // the parser takes of the head is known.
      const bool in_head = !parser.is_header_done();
      parser.eager(!head_only && !in_head);
      const std::size_t taken = parser.put(buffer.data(), ec);
      buffer.consume(taken);
      if (ec && ec != http::error::need_more) co_return ec;
      if (in_head) {
        head_taken += taken;
        // A head still open holds everything buffered: it cannot end within the limit.
        const bool past = parser.is_header_done() ? head_taken > head_limit : head_taken + buffer.size() >= head_limit;
        if (past) co_return boost::system::error_code(http::error::header_limit);
      }
      if (!ec) continue;
      ec = {};
    }
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) co_return boost::system::error_code(http::error::buffer_overflow);
    auto [read_error, n] = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(use_awaitable));
    buffer.commit(n);
    if (read_error == asio::error::eof) {
      if (!parser.got_some()) co_return boost::system::error_code(http::error::end_of_stream);
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_error) co_return read_error;
  }
  co_return ec;
}

}  // namespace gpuz::net
