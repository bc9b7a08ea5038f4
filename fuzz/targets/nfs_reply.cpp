// Replies of an NFSv3 server, as the origin client decodes them: the first byte
// picks the procedure (READDIRPLUS, READ, LOOKUP, GETATTR, READLINK), the rest is
// the reply body after the RPC header. A malformed reply may only be refused with
// the decoder's own error; the names a listing keeps must be single components.
// Every field a reply decodes to is held against the reply's own bytes at its
// offset in the layout of the protocol, read here word by word apart from the
// decoder: a field taken from the wrong place, cut short or altered fails that.
// What a reply decodes to, written back in that layout, decodes to the same again,
// and takes exactly as many bytes as the decoder read. The three READ decoders
// (whole, in place, head first) agree.
#include "cache/origin/nfs/proto.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/xdr.hpp"

#include "../fuzz_input.hpp"
#include "../wire_reference.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nfs = gpuz::cache::nfs;

namespace {

constexpr std::size_t kMaxEntries = 32768 / 24 + 1;
constexpr std::uint32_t kAsked = 65536;

// fattr3 with the fields the origin reads and zero in the rest.
void fattr(nfs::XdrWriter& w, const nfs::Attributes& a) {
  w.u32(a.type);
  w.u32(0);  // mode
  w.u32(0);  // nlink
  w.u32(0);  // uid
  w.u32(0);  // gid
  w.u64(a.size);
  w.u64(0);  // used
  w.u64(0);  // rdev
  w.u64(0);  // fsid
  w.u64(0);  // fileid
  for (int t = 0; t < 3; ++t) w.u64(0);  // atime, mtime, ctime
}

void post_op_attr(nfs::XdrWriter& w, const std::optional<nfs::Attributes>& a) {
  w.boolean(a.has_value());
  if (a) fattr(w, *a);
}

std::string encode(const nfs::GetattrReply& g, bool) {
  nfs::XdrWriter w;
  w.u32(g.status);
  if (g.status == nfs::NFS3_OK) fattr(w, g.attributes);
  return w.take();
}

std::string encode(const nfs::LookupReply& l, bool) {
  nfs::XdrWriter w;
  w.u32(l.status);
  if (l.status != nfs::NFS3_OK) return w.take();
  w.opaque(l.handle);
  post_op_attr(w, l.attributes);
  return w.take();
}

std::string encode(const nfs::ReadlinkReply& l, bool skipped_attr) {
  nfs::XdrWriter w;
  w.u32(l.status);
  post_op_attr(w, skipped_attr ? std::optional(nfs::Attributes{}) : std::nullopt);
  if (l.status == nfs::NFS3_OK) w.opaque(l.target);
  return w.take();
}

std::string encode(const nfs::ReadReply& d, bool skipped_attr) {
  nfs::XdrWriter w;
  w.u32(d.status);
  post_op_attr(w, skipped_attr ? std::optional(nfs::Attributes{}) : std::nullopt);
  if (d.status != nfs::NFS3_OK) return w.take();
  w.u32(static_cast<std::uint32_t>(d.data.size()));
  w.boolean(d.eof);
  w.opaque(d.data);
  return w.take();
}

std::string encode(const nfs::ReaddirplusReply& d, bool skipped_attr) {
  nfs::XdrWriter w;
  w.u32(d.status);
  post_op_attr(w, skipped_attr ? std::optional(nfs::Attributes{}) : std::nullopt);
  if (d.status != nfs::NFS3_OK) return w.take();
  w.fixed(d.verifier);
  for (const auto& e : d.entries) {
    w.boolean(true);
    w.u64(0);  // fileid
    w.opaque(e.name);
    w.u64(e.cookie);
    post_op_attr(w, e.attributes);
    w.boolean(e.handle.has_value());
    if (e.handle) w.opaque(*e.handle);
  }
  w.boolean(false);
  w.boolean(d.eof);
  return w.take();
}

// The reply's bytes as RFC 1813 lays them out: big-endian words, opaques with
// their length before them and padded to a word. The decoder accepted the reply,
// so every field it read must be there.
class ReplyBytes {
 public:
  explicit ReplyBytes(std::string_view bytes) : b_(bytes) {}

  std::size_t at() const { return at_; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (const char c : take(4)) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return high << 32 | u32();
  }
  bool boolean() {
    const auto v = u32();
    GPUZ_FUZZ_CHECK(v <= 1);
    return v == 1;
  }
  std::string_view fixed(std::size_t n) {
    const auto bytes = take(n);
    take((4 - n % 4) % 4);
    return bytes;
  }
  std::string_view opaque() { return fixed(u32()); }
  // fattr3: type, mode, nlink, uid, gid, size, used, rdev, fsid, fileid, three times.
  nfs::Attributes fattr() {
    nfs::Attributes a;
    a.type = u32();
    take(16);
    a.size = u64();
    take(56);
    return a;
  }
  std::optional<nfs::Attributes> post_op_attr() {
    if (!boolean()) return std::nullopt;
    return fattr();
  }

 private:
  std::string_view take(std::size_t n) {
    GPUZ_FUZZ_CHECK(n <= b_.size() - at_);
    const auto bytes = b_.substr(at_, n);
    at_ += n;
    return bytes;
  }

  std::string_view b_;
  std::size_t at_ = 0;
};

// Each decoded field against the bytes at its offset; gives the offset just past
// the reply.
std::size_t check_bytes(std::string_view body, const nfs::GetattrReply& g) {
  ReplyBytes b(body);
  GPUZ_FUZZ_CHECK(b.u32() == g.status);
  GPUZ_FUZZ_CHECK(g.attributes == (g.status == nfs::NFS3_OK ? b.fattr() : nfs::Attributes{}));
  return b.at();
}

std::size_t check_bytes(std::string_view body, const nfs::LookupReply& l) {
  ReplyBytes b(body);
  GPUZ_FUZZ_CHECK(b.u32() == l.status);
  if (l.status != nfs::NFS3_OK) {
    GPUZ_FUZZ_CHECK(l.handle.empty() && !l.attributes);
    return b.at();
  }
  GPUZ_FUZZ_CHECK(b.opaque() == l.handle);
  GPUZ_FUZZ_CHECK(b.post_op_attr() == l.attributes);
  return b.at();
}

std::size_t check_bytes(std::string_view body, const nfs::ReadlinkReply& l) {
  ReplyBytes b(body);
  GPUZ_FUZZ_CHECK(b.u32() == l.status);
  (void)b.post_op_attr();
  GPUZ_FUZZ_CHECK(l.target == (l.status == nfs::NFS3_OK ? b.opaque() : std::string_view{}));
  return b.at();
}

std::size_t check_bytes(std::string_view body, const nfs::ReadReply& d) {
  ReplyBytes b(body);
  GPUZ_FUZZ_CHECK(b.u32() == d.status);
  (void)b.post_op_attr();
  if (d.status != nfs::NFS3_OK) {
    GPUZ_FUZZ_CHECK(d.data.empty() && !d.eof);
    return b.at();
  }
  GPUZ_FUZZ_CHECK(b.u32() == d.data.size());  // count
  GPUZ_FUZZ_CHECK(b.boolean() == d.eof);
  GPUZ_FUZZ_CHECK(b.opaque() == d.data);
  return b.at();
}

std::size_t check_bytes(std::string_view body, const nfs::ReaddirplusReply& d) {
  ReplyBytes b(body);
  GPUZ_FUZZ_CHECK(b.u32() == d.status);
  (void)b.post_op_attr();
  if (d.status != nfs::NFS3_OK) {
    GPUZ_FUZZ_CHECK(d.verifier.empty() && d.entries.empty() && !d.eof);
    return b.at();
  }
  GPUZ_FUZZ_CHECK(b.fixed(8) == d.verifier);
  for (const auto& e : d.entries) {
    GPUZ_FUZZ_CHECK(b.boolean());
    (void)b.u64();  // fileid
    GPUZ_FUZZ_CHECK(b.opaque() == e.name);
    GPUZ_FUZZ_CHECK(b.u64() == e.cookie);
    GPUZ_FUZZ_CHECK(b.post_op_attr() == e.attributes);
    const bool has_handle = b.boolean();
    GPUZ_FUZZ_CHECK(has_handle == e.handle.has_value());
    if (has_handle) GPUZ_FUZZ_CHECK(b.opaque() == *e.handle);
  }
  GPUZ_FUZZ_CHECK(!b.boolean());
  GPUZ_FUZZ_CHECK(b.boolean() == d.eof);
  return b.at();
}

// Whether the reply's attributes, which READ, READLINK and READDIRPLUS skip, are there.
bool skipped_attr_present(std::string_view body) {
  return body.size() >= 8 && body.substr(4, 4) == std::string_view("\0\0\0\1", 4);
}

// The reply `decode` reads from `bytes`, or nothing when it refuses them.
template <class Decode>
auto try_decode(Decode decode, std::string_view bytes) {
  return gpuz::fuzz::decode_or_refused<nfs::XdrError>(decode, bytes);
}

// The decoded reply holds the reply's bytes; written back it decodes to itself,
// as long as the reply; the original reply's first bytes, as many as that writing
// takes, decode to the same, and one byte fewer does not decode.
template <class Reply, class Decode>
void check_round_trip(std::string_view body, const Reply& reply, Decode decode) {
  const std::size_t end = check_bytes(body, reply);
  const std::string written = encode(reply, skipped_attr_present(body));
  GPUZ_FUZZ_CHECK(written.size() == end);
  const auto again = try_decode(decode, written);
  GPUZ_FUZZ_CHECK(again && *again == reply);
  GPUZ_FUZZ_CHECK(written.size() <= body.size());
  const auto prefix = try_decode(decode, body.substr(0, written.size()));
  GPUZ_FUZZ_CHECK(prefix && *prefix == reply);
  GPUZ_FUZZ_CHECK(!try_decode(decode, body.substr(0, written.size() - 1)));
}

void check_read(std::string_view body) {
  const auto decode = [](std::string_view b) { return nfs::decode_read(b, kAsked); };
  const auto whole = try_decode(decode, body);
  const auto view = try_decode(
      [](std::string_view b) {
        const auto v = nfs::decode_read_view(b, kAsked);
        return nfs::ReadReply{v.status, std::string(v.data), v.eof};
      },
      body);
  GPUZ_FUZZ_CHECK(whole.has_value() == view.has_value());
  if (!whole) return;
  GPUZ_FUZZ_CHECK(*whole == *view);
  GPUZ_FUZZ_CHECK(whole->data.size() <= kAsked);
  // The head, read from the reply's first bytes, places the same data.
  const auto read_head = try_decode([](std::string_view b) { return nfs::decode_read_head(b, kAsked); }, body);
  GPUZ_FUZZ_CHECK(read_head.has_value());
  const auto& head = *read_head;
  GPUZ_FUZZ_CHECK(head.has_value() == (whole->status == nfs::NFS3_OK));
  if (head) {
    GPUZ_FUZZ_CHECK(head->length == whole->data.size() && head->eof == whole->eof);
    GPUZ_FUZZ_CHECK(head->data_at <= body.size() && body.substr(head->data_at, head->length) == whole->data);
  }
  check_round_trip(body, *whole, decode);
}

// What the head of a READ reply must read as for a call of `asked` bytes, from the
// reply's words alone: refused when the words end early, a boolean is neither 0
// nor 1, or the data's length passes what was asked or differs from the count;
// nothing for a status other than OK; else where the data begins, its length and
// its end-of-file flag. The length bound is the only guard of the bytes a reply
// then writes into the caller's buffer of `asked` bytes.
struct HeadExpected {
  bool refused = false;
  std::optional<nfs::ReadReplyHead> head;
};

HeadExpected expected_head(std::string_view body, std::uint32_t asked) {
  const auto word = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > body.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(body[i]);
    return v;
  };
  const HeadExpected refused{true, std::nullopt};
  const auto status = word(0);
  if (!status) return refused;
  if (*status != nfs::NFS3_OK) return {};
  const auto attr_follows = word(4);
  if (!attr_follows || *attr_follows > 1) return refused;
  const std::size_t at = 8 + (*attr_follows == 1 ? 84 : 0);
  if (at > body.size()) return refused;
  const auto count = word(at), eof = word(at + 4), length = word(at + 8);
  if (!count || !eof || *eof > 1 || !length) return refused;
  if (*length > asked || *length != *count) return refused;
  return {false, nfs::ReadReplyHead{*length, *eof == 1, at + 12}};
}

// The head as `decode_read_head` reads it for calls of several sizes, those
// around the reply's own length among them: one byte more than was asked is
// refused as firmly as a thousand.
void check_read_head(std::string_view body) {
  std::vector<std::uint32_t> asked_sizes = {kAsked, 0, 1, 4096};
  if (const auto e = expected_head(body, UINT32_MAX); e.head) {
    const std::uint32_t length = e.head->length;
    asked_sizes.push_back(length);
    if (length > 0) asked_sizes.push_back(length - 1);
    if (length < UINT32_MAX) asked_sizes.push_back(length + 1);
  }
  for (const std::uint32_t asked : asked_sizes) {
    const auto expected = expected_head(body, asked);
    const auto got = try_decode([asked](std::string_view b) { return nfs::decode_read_head(b, asked); }, body);
    if (expected.refused) {
      if (got) {
        std::fprintf(stderr, "oracle failed: a READ head the call of %u bytes cannot take was read\n", asked);
        std::abort();
      }
      continue;
    }
    GPUZ_FUZZ_CHECK(got.has_value() && got->has_value() == expected.head.has_value());
    if (expected.head) {
      GPUZ_FUZZ_CHECK((*got)->length == expected.head->length && (*got)->eof == expected.head->eof &&
                      (*got)->data_at == expected.head->data_at);
      GPUZ_FUZZ_CHECK((*got)->length <= asked);
    }
  }
}

// A name a listing may keep: one path component, as the walk's rule says.
bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Replies a server may send, built from the input's bytes as the protocol lays
// them out: each must decode to what was written. A decoder that refuses a good
// reply (a length, a flag or an attribute it should take) shows only here.
template <class Reply, class Decode>
void check_accepted(const Reply& reply, Decode decode) {
  for (const bool with_attr : {false, true}) {
    const std::string written = encode(reply, with_attr);
    const auto read = try_decode(decode, written);
    GPUZ_FUZZ_CHECK(read && *read == reply);
  }
}

void check_good_replies(std::string_view bytes) {
  const auto word = [&](std::size_t at) -> std::uint64_t {
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + 8 && i < bytes.size(); ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return v;
  };
  const nfs::Attributes attributes{static_cast<std::uint32_t>(word(0) % 8), word(8)};
  check_accepted(nfs::ReadReply{nfs::NFS3_OK, std::string(bytes.substr(0, kAsked)), (word(0) & 1) != 0},
                 [](std::string_view b) { return nfs::decode_read(b, kAsked); });
  check_accepted(nfs::ReadlinkReply{nfs::NFS3_OK, std::string(bytes.substr(0, 4096))}, nfs::decode_readlink);
  check_accepted(nfs::GetattrReply{nfs::NFS3_OK, attributes}, nfs::decode_getattr);
  nfs::LookupReply lookup{nfs::NFS3_OK, std::string(bytes.substr(0, nfs::kMaxHandle)), std::nullopt};
  check_accepted(lookup, nfs::decode_lookup);
  lookup.attributes = attributes;
  check_accepted(lookup, nfs::decode_lookup);
  // A page of entries named by the input's pieces between NUL bytes.
  nfs::ReaddirplusReply page{nfs::NFS3_OK, "verifier", {}, (word(0) & 2) != 0};
  std::string_view rest = bytes;
  for (std::uint64_t cookie = 1; !rest.empty() && page.entries.size() < 64; ++cookie) {
    const auto nul = rest.find('\0');
    nfs::DirEntryPlus e;
    e.name = std::string(rest.substr(0, std::min<std::size_t>(nul, 255)));
    e.cookie = cookie * 0x0101010101010101ull;
    if (cookie % 2 == 0) e.attributes = attributes;
    if (cookie % 3 != 0) e.handle = e.name.substr(0, nfs::kMaxHandle);
    page.entries.push_back(std::move(e));
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }
  check_accepted(page, [](std::string_view b) { return nfs::decode_readdirplus(b, kMaxEntries); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto body = gpuz::fuzz::as_text(data + 1, size - 1);
  check_good_replies(body);
  try {
    switch (data[0] % 5) {
      case 0: {
        auto decode = [](std::string_view b) { return nfs::decode_readdirplus(b, kMaxEntries); };
        auto reply = decode(body);
        GPUZ_FUZZ_CHECK(reply.entries.size() <= kMaxEntries);
        GPUZ_FUZZ_CHECK(reply.status != nfs::NFS3_OK || reply.verifier.size() == 8);
        for (const auto& e : reply.entries) {
          // Every name the server sends is judged: a component kept, anything else
          // (".", "..", a path) refused.
          if (nfs::is_single_component(e.name) != one_component(e.name)) {
            std::fprintf(stderr, "oracle failed: the entry name \"%s\" is %s as one component\n", e.name.c_str(),
                         one_component(e.name) ? "refused" : "taken");
            std::abort();
          }
          GPUZ_FUZZ_CHECK(!e.handle || e.handle->size() <= nfs::kMaxHandle);
        }
        check_round_trip(body, reply, decode);
        break;
      }
      case 1:
        check_read_head(body);
        check_read(body);
        break;
      case 2: {
        auto reply = nfs::decode_lookup(body);
        GPUZ_FUZZ_CHECK(reply.handle.size() <= nfs::kMaxHandle);
        check_round_trip(body, reply, nfs::decode_lookup);
        break;
      }
      case 3: check_round_trip(body, nfs::decode_getattr(body), nfs::decode_getattr); break;
      default: check_round_trip(body, nfs::decode_readlink(body), nfs::decode_readlink); break;
    }
  } catch (const nfs::XdrError&) {
  }
  return 0;
}
