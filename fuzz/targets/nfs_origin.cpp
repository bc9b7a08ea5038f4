// What the origin's NFS server sends beyond the replies of a walk and a whole
// READ: the RPC reply record around every result, the replies of MOUNT, FSINFO,
// FSSTAT, CREATE and MKDIR, WRITE, COMMIT and the calls answered by a status alone,
// and a READ's data placed straight into the caller's buffer from the reply's
// first bytes. The first byte picks which; the rest is the server's bytes.
//
// Every field is held against the reply's own words at their place in the layout
// of RFC 5531 and RFC 1813, read here apart from the decoders: a field taken from
// elsewhere, a reply taken that ends early or holds a boolean past 1, or a length
// past its bound taken, fails. A READ's placement writes into a buffer of exactly
// the bytes asked for, so that a byte past it is an overflow the sanitizer stops.
#include "cache/origin/nfs/proto.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/rpc.hpp"
#include "cache/origin/nfs/xdr.hpp"

#include "../fuzz_input.hpp"
#include "../wire_reference.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nfs = gpuz::cache::nfs;

namespace {

// The reply's words read in order; once a read runs past the end (or a boolean
// holds more than 1) the reply is one a decoder must refuse.
class Words {
 public:
  explicit Words(std::string_view b) : b_(b) {}

  bool failed() const { return failed_; }
  std::size_t at() const { return at_; }
  std::size_t left() const { return failed_ ? 0 : b_.size() - at_; }

  std::uint32_t u32() {
    const auto bytes = take(4);
    std::uint32_t v = 0;
    for (const char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return high << 32 | u32();
  }
  bool boolean() {
    const auto v = u32();
    if (v > 1) failed_ = true;
    return v == 1;
  }
  std::string fixed(std::size_t n) {
    std::string bytes(take(n));
    take((4 - n % 4) % 4);
    return bytes;
  }
  // An opaque of at most `limit` bytes.
  std::string opaque(std::size_t limit) {
    const auto n = u32();
    if (n > limit) failed_ = true;
    if (failed_) return {};
    return fixed(n);
  }
  void skip(std::size_t n) { take(n); }
  // post_op_attr: a boolean, then 84 bytes of fattr3 when it is set.
  void post_op_attr() {
    if (boolean()) skip(84);
  }
  // wcc_data: pre_op_attr (a boolean, then size, mtime, ctime), then post_op_attr.
  void wcc_data() {
    if (boolean()) skip(24);
    post_op_attr();
  }

 private:
  std::string_view take(std::size_t n) {
    if (failed_ || n > b_.size() - at_) {
      failed_ = true;
      return {};
    }
    const auto bytes = b_.substr(at_, n);
    at_ += n;
    return bytes;
  }

  std::string_view b_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// The decoder's reply, or nothing when it refused the bytes.
template <class Decode>
auto decoded(Decode decode, std::string_view bytes) {
  return gpuz::fuzz::decode_or_refused<nfs::XdrError>(decode, bytes);
}

// The decoder refuses exactly what the reference could not read, and reads the
// rest as the reference did.
template <class Reply, class Same>
void check_decoded(const char* what, const std::optional<Reply>& got, const Words& w, Same same) {
  if (w.failed() != !got.has_value()) {
    std::fprintf(stderr, "oracle failed: a %s reply that %s was %s\n", what,
                 w.failed() ? "cannot be read" : "reads", got ? "taken" : "refused");
    std::abort();
  }
  if (got && !same(*got)) {
    std::fprintf(stderr, "oracle failed: a %s reply was read into the wrong fields\n", what);
    std::abort();
  }
}

void check_mnt(std::string_view body) {
  Words w(body);
  const auto status = w.u32();
  std::string root;
  if (status == 0) {
    root = w.opaque(nfs::kMaxHandle);
    const auto flavours = w.u32();
    if (flavours > 64) w.skip(SIZE_MAX);  // more flavours than a server has: refused
    if (!w.failed()) w.skip(std::size_t{flavours} * 4);
  }
  check_decoded("MNT", decoded(nfs::decode_mnt, body), w,
                [&](const nfs::MountReply& m) { return m.status == status && m.root == root; });
}

void check_fsinfo(std::string_view body) {
  Words w(body);
  const auto status = w.u32();
  w.post_op_attr();
  std::uint32_t rtmax = 0, wtmax = 0;
  if (status == nfs::NFS3_OK) {
    rtmax = w.u32();
    w.u32();  // rtpref
    w.u32();  // rtmult
    wtmax = w.u32();
  }
  check_decoded("FSINFO", decoded(nfs::decode_fsinfo, body), w, [&](const nfs::FsinfoReply& f) {
    return f.status == status && f.rtmax == rtmax && f.wtmax == wtmax;
  });
}

void check_fsstat(std::string_view body) {
  Words w(body);
  const auto status = w.u32();
  w.post_op_attr();
  std::uint64_t sizes[6] = {};
  std::uint32_t invarsec = 0;
  if (status == nfs::NFS3_OK) {
    for (auto& s : sizes) s = w.u64();
    invarsec = w.u32();
  }
  check_decoded("FSSTAT", decoded(nfs::decode_fsstat, body), w, [&](const nfs::FsstatReply& f) {
    return f.status == status && f.tbytes == sizes[0] && f.fbytes == sizes[1] && f.abytes == sizes[2] &&
           f.tfiles == sizes[3] && f.ffiles == sizes[4] && f.afiles == sizes[5] && f.invarsec == invarsec;
  });
}

void check_create(std::string_view body) {
  Words w(body);
  const auto status = w.u32();
  std::optional<std::string> handle;
  if (status == nfs::NFS3_OK && w.boolean()) handle = w.opaque(nfs::kMaxHandle);
  check_decoded("CREATE", decoded(nfs::decode_create, body), w,
                [&](const nfs::CreateReply& c) { return c.status == status && c.handle == handle; });
}

void check_write(std::string_view body) {
  Words w(body);
  const auto status = w.u32();
  w.wcc_data();
  std::uint32_t count = 0, committed = 0;
  std::string verifier;
  if (status == nfs::NFS3_OK) {
    count = w.u32();
    committed = w.u32();
    verifier = w.fixed(8);
  }
  check_decoded("WRITE", decoded(nfs::decode_write, body), w, [&](const nfs::WriteReply& d) {
    return d.status == status && d.count == count && d.committed == committed && d.verifier == verifier;
  });
}

void check_commit(std::string_view body) {
  Words w(body);
  const auto status = w.u32();
  w.wcc_data();
  std::string verifier;
  if (status == nfs::NFS3_OK) verifier = w.fixed(8);
  check_decoded("COMMIT", decoded(nfs::decode_commit, body), w,
                [&](const nfs::CommitReply& d) { return d.status == status && d.verifier == verifier; });
}

void check_status_only(std::string_view body) {
  Words w(body);
  const auto status = w.u32();
  check_decoded("status", decoded(nfs::decode_status_only, body), w,
                [&](const nfs::StatusReply& s) { return s.status == status; });
}

// The RPC reply record (RFC 5531): xid, REPLY, then MSG_ACCEPTED with a verifier
// of at most 400 bytes and SUCCESS before the result, or MSG_DENIED. Only an
// accepted SUCCESS gives result bytes, and only as many as the call allows.
void check_rpc_reply(std::string_view body, std::size_t max_reply) {
  Words w(body);
  w.u32();  // xid
  const auto message = w.u32();
  const auto reply_stat = w.u32();
  const bool accepted = !w.failed() && message == 1 && reply_stat == 0;
  std::optional<std::string_view> result;
  if (accepted) {
    w.u32();  // verifier flavour
    w.opaque(400);
    const auto stat = w.u32();
    if (!w.failed() && stat == 0 && w.left() <= max_reply) result = body.substr(w.at());
  }
  const auto got = nfs::accepted_result(body, max_reply);
  if (got.ok() != result.has_value()) {
    std::fprintf(stderr, "oracle failed: the RPC reply was %s: %s\n", got.ok() ? "taken" : "refused",
                 got.ok() ? "it is no accepted SUCCESS within the limit" : got.error().c_str());
    std::abort();
  }
  if (got) {
    // The result is the record's own last bytes, wherever they lie in memory.
    GPUZ_FUZZ_CHECK(*got == *result && got->data() == result->data());
  } else {
    GPUZ_FUZZ_CHECK(!got.error().empty());
  }
}

// A READ reply's data placed into the caller's buffer of `asked` bytes from its
// first `peek` bytes, the rest still on the connection. Placed only when the head
// is a plain successful READ of at most `asked` bytes whose data (padded) the
// reply holds, and then exactly the data the whole reply decodes to.
void check_placement(std::string_view reply, std::uint32_t asked, std::size_t peek) {
  const std::string_view head = reply.substr(0, std::min(peek, reply.size()));
  const std::size_t rest = reply.size() - head.size();
  // Exactly `asked` bytes: a copy past them is an overflow of the caller's buffer.
  auto dest = std::make_unique<char[]>(std::max<std::size_t>(asked, 1));
  const auto placed = nfs::place_read_data(head, rest, asked, dest.get());

  Words w(reply);
  const auto status = w.u32();
  w.post_op_attr();
  const auto count = w.u32();
  const bool eof = w.boolean();
  const auto length = w.u32();
  const std::size_t data_at = w.at();
  const std::size_t padded = std::size_t{length} + (4 - length % 4) % 4;
  const bool head_whole = !w.failed() && data_at <= head.size();
  const bool placeable = head_whole && status == nfs::NFS3_OK && length <= asked && length == count &&
                         padded <= reply.size() - data_at;
  if (placed.has_value() != placeable) {
    std::fprintf(stderr, "oracle failed: a READ reply of %u bytes for a call of %u was %s\n", length, asked,
                 placed ? "placed" : "not placed");
    std::abort();
  }
  if (!placed) return;
  GPUZ_FUZZ_CHECK(placed->head.length == length && placed->head.eof == eof && placed->head.data_at == data_at);
  const std::size_t in_head = std::min<std::size_t>(length, head.size() - data_at);
  GPUZ_FUZZ_CHECK(placed->more == length - in_head);
  GPUZ_FUZZ_CHECK(std::string_view(dest.get(), in_head) == reply.substr(data_at, in_head));
  // What the whole reply decodes to is what the placement lands, head and rest.
  const auto whole = decoded([asked](std::string_view b) { return nfs::decode_read(b, asked); }, reply);
  GPUZ_FUZZ_CHECK(whole && whole->status == nfs::NFS3_OK && whole->eof == eof && whole->data.size() == length);
  GPUZ_FUZZ_CHECK(whole->data == reply.substr(data_at, length));
}

std::uint32_t word_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | (i < b.size() ? static_cast<unsigned char>(b[i]) : 0u);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto body = gpuz::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: check_mnt(body); break;
    case 1: check_fsinfo(body); break;
    case 2: check_fsstat(body); break;
    case 3: check_create(body); break;
    case 4: check_write(body); break;
    case 5: check_commit(body); break;
    case 6: check_status_only(body); break;
    case 7:
      // Limits as the origin sets them, and the record's own size around them.
      for (const std::size_t max_reply : {std::size_t{0}, std::size_t{64}, std::size_t{65536 + 4096}, body.size()})
        check_rpc_reply(body, max_reply);
      break;
    default: {
      // The call's size and the head's length from the input's first words, the
      // reply after them; then the sizes around the reply's own data length.
      if (body.size() < 8) return 0;
      const auto reply = body.substr(8);
      const std::uint32_t asked = word_at(body, 0) % (1u << 20);
      const std::size_t peek = word_at(body, 4) % 1024;
      check_placement(reply, asked, peek);
      check_placement(reply, asked, nfs::kReadPeek);
      Words w(reply);
      if (w.u32() == nfs::NFS3_OK) {
        w.post_op_attr();
        w.u32();
        w.u32();
        const auto length = w.u32();
        if (!w.failed() && length < (1u << 20)) {
          for (const std::uint32_t around : {length, length + 1})
            if (around > 0) check_placement(reply, around - 1, peek);
          check_placement(reply, length + 1, peek);
        }
      }
      break;
    }
  }
  return 0;
}
