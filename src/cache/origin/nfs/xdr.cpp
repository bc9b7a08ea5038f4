/*
 * Converts numbers and byte strings to and from big-endian XDR, where each item fills a multiple
 * of four bytes. The writer appends to one buffer; the reader moves a position through a record it
 * does not own, checking what remains before each step and throwing XdrError when that is too
 * little. Returned views point into that record and must not outlive it.
 */
#include "cache/origin/nfs/xdr.hpp"

#include <fmt/format.h>

namespace gpuz::cache::nfs {

void XdrWriter::u32(std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  buf_.append(b, 4);
}

void XdrWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void XdrWriter::opaque(std::string_view bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  fixed(bytes);
}

void XdrWriter::fixed(std::string_view bytes) {
  buf_.append(bytes);
  // 5 bytes get 3 zeros; the outer remainder turns 4 into 0 for 8 bytes.
  buf_.append((4 - bytes.size() % 4) % 4, '\0');
}

std::uint32_t XdrReader::u32() {
  if (remaining() < 4) throw XdrError("reply ends inside a number");
  auto b = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  pos_ += 4;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint64_t XdrReader::u64() {
  // Read in its own statement, as operand order within one expression is unspecified.
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

bool XdrReader::boolean() {
  auto v = u32();
  if (v > 1) throw XdrError(fmt::format("reply holds {} where a boolean belongs", v));
  return v == 1;
}

std::string_view XdrReader::opaque(std::size_t limit) {
  std::uint32_t n = u32();
  if (n > limit) throw XdrError(fmt::format("reply holds an opaque of {} bytes where at most {} belong", n, limit));
  return fixed(n);
}

std::string_view XdrReader::fixed(std::size_t n) {
  std::size_t padded = n + (4 - n % 4) % 4;
  // `padded < n` catches a size so large that rounding up wrapped around.
  if (padded < n || remaining() < padded) throw XdrError("reply ends inside an opaque");
  auto out = data_.substr(pos_, n);
  pos_ += padded;
  return out;
}

void XdrReader::skip(std::size_t n) {
  if (remaining() < n) throw XdrError("reply ends early");
  pos_ += n;
}

}  // namespace gpuz::cache::nfs
