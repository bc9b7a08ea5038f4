// XDR encoding (RFC 4506) for the origin's ONC-RPC client. The reader never trusts
// a length it reads: every opaque must lie inside the record it came in, and
// handles are held to the NFSv3 limit.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gpuz::cache::nfs {

// A reply that does not decode. Caught at the call boundary and turned into text.
struct XdrError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxHandle = 64;

class XdrWriter {
 public:
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void boolean(bool b) { u32(b ? 1 : 0); }
  // Variable-length opaque or string: length, bytes, padding to four.
  void opaque(std::string_view bytes);
  // Fixed-length opaque: bytes and padding, no length.
  void fixed(std::string_view bytes);
  const std::string& bytes() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

class XdrReader {
 public:
  explicit XdrReader(std::string_view data) : data_(data) {}
  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  // Variable-length opaque of at most `limit` bytes (and never past the record).
  std::string_view opaque(std::size_t limit);
  std::string_view fixed(std::size_t n);
  void skip(std::size_t n);
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace gpuz::cache::nfs
