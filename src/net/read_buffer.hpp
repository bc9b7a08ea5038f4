// The read buffer of a connection whose bytes go through an HTTP parser.
//
// Each read asks the socket for as much as the buffer has spare room, at least 512
// bytes and at most 64 KiB. A buffer that has only ever held a short head has about
// 512 bytes of room, so a body read through it would come in 512-byte reads, each a
// hop through the scheduler: a 135 KiB Engine API answer took some 260 reads and
// about 15 ms instead of well under one. Every such buffer starts with room for the
// largest read.
//
// A connection that faces another machine reads through a buffer with a maximum:
// its head limit plus the read room. The parser keeps in the buffer whatever it
// has not taken yet (a head, a chunk-size line with its extensions, a trailer
// section), so a peer that sends one of those without end fills the buffer and the
// read fails, instead of the process's memory growing with it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

namespace gpuz::net {

inline constexpr std::size_t kParserReadRoom = 64 * 1024;

inline boost::beast::flat_buffer parser_read_buffer() {
  boost::beast::flat_buffer b;
  b.reserve(kParserReadRoom);
  return b;
}

inline boost::beast::flat_buffer bounded_parser_buffer(std::size_t head_limit) {
  boost::beast::flat_buffer b(head_limit + kParserReadRoom);
  b.reserve(kParserReadRoom);
  return b;
}

}  // namespace gpuz::net
