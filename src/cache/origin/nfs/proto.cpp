/*
 * Builds the argument bodies of NFSv3 and MOUNT calls and parses their replies, with no state kept
 * between calls. Encoders append fields in exactly the order the protocol lays them out, since XDR
 * carries no field names or tags. Decoders read the status first and take the success fields only
 * when it is zero; a server's refusal is thus returned as a status, while a malformed reply raises
 * XdrError. Several decoders stop once they have what they need and leave the rest of the reply
 * unread.
 */
#include "cache/origin/nfs/proto.hpp"

#include <fmt/format.h>

namespace gpuz::cache::nfs {

namespace {

constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kFattrBytes = 84;

// Consumes exactly 84 bytes so the reader lands on the next field: 4 for the type, 16 skipped, 8
// for the size, then 84 - 28 = 56 skipped.
Attributes read_fattr(XdrReader& r) {
  Attributes a;
  a.type = r.u32();
  r.skip(16);  // mode, nlink, uid, gid
  a.size = r.u64();
  r.skip(kFattrBytes - 28);  // used, rdev, fsid, fileid, times
  return a;
}

// A server may omit attributes even on success, so callers must cope with none. The flag is
// consumed either way.
std::optional<Attributes> read_post_op_attr(XdrReader& r) {
  if (!r.boolean()) return std::nullopt;
  return read_fattr(r);
}

void skip_post_op_attr(XdrReader& r) { (void)read_post_op_attr(r); }

Handle read_handle(XdrReader& r) { return Handle(r.opaque(kMaxHandle)); }

// The attributes from before the operation are a short form of 8 + 8 + 8 = 24 bytes; those from
// after it are the full optional block.
void skip_wcc_data(XdrReader& r) {
  if (r.boolean()) r.skip(24);  // pre_op_attr: size, mtime, ctime
  skip_post_op_attr(r);
}

// Owner, group, size and times left to the server; the mode set when given.
void sattr3(XdrWriter& w, std::optional<std::uint32_t> mode) {
  // Each optional field is a flag followed by its value only when the flag is true, so the flag
  // must be written even when there is no mode.
  w.boolean(mode.has_value());
  if (mode) w.u32(*mode);
  w.boolean(false);  // uid
  w.boolean(false);  // gid
  w.boolean(false);  // size
  w.u32(0);          // atime DONT_CHANGE
  w.u32(0);          // mtime DONT_CHANGE
}

}  // namespace

std::string nfsstat3_name(std::uint32_t status) {
  switch (status) {
    case 0: return "NFS3_OK";
    case 1: return "NFS3ERR_PERM";
    case 2: return "NFS3ERR_NOENT";
    case 5: return "NFS3ERR_IO";
    case 6: return "NFS3ERR_NXIO";
    case 13: return "NFS3ERR_ACCES";
    case 17: return "NFS3ERR_EXIST";
    case 18: return "NFS3ERR_XDEV";
    case 19: return "NFS3ERR_NODEV";
    case 20: return "NFS3ERR_NOTDIR";
    case 21: return "NFS3ERR_ISDIR";
    case 22: return "NFS3ERR_INVAL";
    case 27: return "NFS3ERR_FBIG";
    case 28: return "NFS3ERR_NOSPC";
    case 30: return "NFS3ERR_ROFS";
    case 31: return "NFS3ERR_MLINK";
    case 63: return "NFS3ERR_NAMETOOLONG";
    case 66: return "NFS3ERR_NOTEMPTY";
    case 69: return "NFS3ERR_DQUOT";
    case 70: return "NFS3ERR_STALE";
    case 71: return "NFS3ERR_REMOTE";
    case 10001: return "NFS3ERR_BADHANDLE";
    case 10002: return "NFS3ERR_NOT_SYNC";
    case 10003: return "NFS3ERR_BAD_COOKIE";
    case 10004: return "NFS3ERR_NOTSUPP";
    case 10005: return "NFS3ERR_TOOSMALL";
    case 10006: return "NFS3ERR_SERVERFAULT";
    case 10007: return "NFS3ERR_BADTYPE";
    case 10008: return "NFS3ERR_JUKEBOX";
    // An unlisted status keeps its number: 12 becomes "NFS3ERR_UNKNOWN_12".
    default: return fmt::format("NFS3ERR_UNKNOWN_{}", status);
  }
}

// MOUNT has its own table because its set of codes is smaller: 17 has a name in the NFS table but
// comes out here as "MNT3ERR_UNKNOWN_17".
std::string mountstat3_name(std::uint32_t status) {
  switch (status) {
    case 0: return "MNT3_OK";
    case 1: return "MNT3ERR_PERM";
    case 2: return "MNT3ERR_NOENT";
    case 5: return "MNT3ERR_IO";
    case 13: return "MNT3ERR_ACCES";
    case 20: return "MNT3ERR_NOTDIR";
    case 22: return "MNT3ERR_INVAL";
    case 63: return "MNT3ERR_NAMETOOLONG";
    case 10004: return "MNT3ERR_NOTSUPP";
    case 10006: return "MNT3ERR_SERVERFAULT";
    default: return fmt::format("MNT3ERR_UNKNOWN_{}", status);
  }
}

std::string encode_dirpath(std::string_view path) {
  XdrWriter w;
  // XDR writes strings and opaques alike: a length word, the bytes, then zeros up to a multiple of
  // four. "abc" takes 4 + 3 + 1 = 8 bytes.
  w.opaque(path);
  return w.take();
}

std::string encode_handle(std::string_view handle) {
  XdrWriter w;
  w.opaque(handle);
  return w.take();
}

std::string encode_lookup(std::string_view dir, std::string_view name) {
  XdrWriter w;
  w.opaque(dir);
  w.opaque(name);
  return w.take();
}

std::string encode_read(std::string_view handle, std::uint64_t offset, std::uint32_t count) {
  XdrWriter w;
  w.opaque(handle);
  w.u64(offset);
  w.u32(count);
  return w.take();
}

std::string encode_readdirplus(std::string_view dir, std::uint64_t cookie, std::string_view verifier,
                               std::uint32_t dircount, std::uint32_t maxcount) {
  XdrWriter w;
  w.opaque(dir);
  w.u64(cookie);
  // The verifier is a fixed 8-byte field without a length word, so a longer one is cut and a
  // shorter one padded with zeros; any other size would shift the two counts that follow.
  std::string verf(verifier.substr(0, 8));
  verf.resize(8, '\0');
  w.fixed(verf);
  w.u32(dircount);
  w.u32(maxcount);
  return w.take();
}

MountReply decode_mnt(std::string_view reply) {
  XdrReader r(reply);
  MountReply m;
  m.status = r.u32();
  if (m.status != 0) return m;
  m.root = read_handle(r);
  std::uint32_t flavours = r.u32();
  // The count comes from the server, so it is bounded before it sets the skip; at most 64 * 4 =
  // 256 bytes are passed over.
  if (flavours > 64) throw XdrError("mount reply lists too many auth flavours");
  r.skip(std::size_t{flavours} * 4);
  return m;
}

GetattrReply decode_getattr(std::string_view reply) {
  XdrReader r(reply);
  GetattrReply g;
  g.status = r.u32();
  if (g.status == NFS3_OK) g.attributes = read_fattr(r);
  return g;
}

LookupReply decode_lookup(std::string_view reply) {
  XdrReader r(reply);
  LookupReply l;
  l.status = r.u32();
  if (l.status != NFS3_OK) return l;
  l.handle = read_handle(r);
  // These are the attributes of the object found. The directory's own attributes follow in the
  // reply and are not read.
  l.attributes = read_post_op_attr(r);
  return l;
}

ReadlinkReply decode_readlink(std::string_view reply) {
  XdrReader r(reply);
  ReadlinkReply l;
  l.status = r.u32();
  // The attributes precede the status check because the server sends them on failure too; the
  // target follows only on success.
  skip_post_op_attr(r);
  if (l.status == NFS3_OK) l.target = std::string(r.opaque(kMaxPath));
  return l;
}

ReadReplyView decode_read_view(std::string_view reply, std::uint32_t asked) {
  XdrReader r(reply);
  ReadReplyView d;
  d.status = r.u32();
  skip_post_op_attr(r);
  if (d.status != NFS3_OK) return d;
  std::uint32_t count = r.u32();
  d.eof = r.boolean();
  d.data = r.opaque(asked);
  // The length is on the wire twice, as count and as the opaque's own length. A count of 100 with
  // 96 bytes of data is rejected rather than returned as a short read.
  if (d.data.size() != count) throw XdrError("read reply's count differs from its data");
  return d;
}

// Parses only the fields in front of the data, so the caller can place the payload before the
// whole reply has arrived. An error status gives nullopt, and the full reply is then needed to
// learn which one it was.
std::optional<ReadReplyHead> decode_read_head(std::string_view first_bytes, std::uint32_t asked) {
  XdrReader r(first_bytes);
  if (r.u32() != NFS3_OK) return std::nullopt;
  skip_post_op_attr(r);
  const std::uint32_t count = r.u32();
  ReadReplyHead h;
  h.eof = r.boolean();
  h.length = r.u32();
  if (h.length > asked)
    throw XdrError(fmt::format("reply holds an opaque of {} bytes where at most {} belong", h.length, asked));
  if (h.length != count) throw XdrError("read reply's count differs from its data");
  // The offset of the first data byte is whatever has been consumed so far: 4 + 4 + 84 + 4 + 4 + 4
  // = 104 with attributes present, 20 without.
  h.data_at = first_bytes.size() - r.remaining();
  return h;
}

ReadReply decode_read(std::string_view reply, std::uint32_t asked) {
  // Shares the checks of decode_read_view, then copies the data into a string of its own.
  const ReadReplyView v = decode_read_view(reply, asked);
  return ReadReply{v.status, std::string(v.data), v.eof};
}

ReaddirplusReply decode_readdirplus(std::string_view reply, std::size_t max_entries) {
  XdrReader r(reply);
  ReaddirplusReply d;
  d.status = r.u32();
  skip_post_op_attr(r);
  if (d.status != NFS3_OK) return d;
  d.verifier = std::string(r.fixed(8));
  // Entries form a linked list on the wire: a true flag precedes each one and a false flag ends
  // the list, with eof after it.
  while (r.boolean()) {
    // Checked before the entry is parsed: with max_entries at 2, a third true flag throws, so a
    // reply cannot grow the vector without bound.
    if (d.entries.size() >= max_entries) throw XdrError("directory page holds too many entries");
    DirEntryPlus e;
    r.u64();  // fileid
    e.name = std::string(r.opaque(kMaxName));
    // The cookie of the last entry, together with the page's verifier, is what encode_readdirplus
    // needs to ask for the next page.
    e.cookie = r.u64();
    e.attributes = read_post_op_attr(r);
    if (r.boolean()) e.handle = read_handle(r);
    d.entries.push_back(std::move(e));
  }
  d.eof = r.boolean();
  return d;
}

FsinfoReply decode_fsinfo(std::string_view reply) {
  XdrReader r(reply);
  FsinfoReply f;
  f.status = r.u32();
  skip_post_op_attr(r);
  if (f.status != NFS3_OK) return f;
  f.rtmax = r.u32();
  // The two unused words must still be read, since wtmax sits behind them.
  r.u32();  // rtpref
  r.u32();  // rtmult
  f.wtmax = r.u32();
  return f;
}

std::string encode_create_unchecked(std::string_view dir, std::string_view name) {
  XdrWriter w;
  w.opaque(dir);
  w.opaque(name);
  // UNCHECKED lets the call succeed when the name already exists, so repeating a create is not an
  // error.
  w.u32(0);  // UNCHECKED
  sattr3(w, kNewFileMode);
  return w.take();
}

std::string encode_mkdir(std::string_view dir, std::string_view name) {
  XdrWriter w;
  w.opaque(dir);
  w.opaque(name);
  sattr3(w, kNewDirMode);
  return w.take();
}

std::string encode_write(std::string_view file, std::uint64_t offset, std::uint32_t count, std::uint32_t stable,
                         std::string_view data) {
  XdrWriter w;
  w.opaque(file);
  w.u64(offset);
  // count and the data's own length both go on the wire and are not compared here, so the caller
  // must pass equal values.
  w.u32(count);
  w.u32(stable);
  w.opaque(data);
  return w.take();
}

// Produces the same bytes as encode_write up to and including the opaque's length word. The sender
// must follow it with data_length bytes and the XDR padding: 5 bytes of data need 3 zeros after
// them.
std::string encode_write_head(std::string_view file, std::uint64_t offset, std::uint32_t count, std::uint32_t stable,
                              std::uint32_t data_length) {
  XdrWriter w;
  w.opaque(file);
  w.u64(offset);
  w.u32(count);
  w.u32(stable);
  w.u32(data_length);
  return w.take();
}

// NFSv3 takes a count of 0 to mean everything from the offset to the end of the file.
std::string encode_commit(std::string_view file, std::uint64_t offset, std::uint32_t count) {
  XdrWriter w;
  w.opaque(file);
  w.u64(offset);
  w.u32(count);
  return w.take();
}

// Removal takes the same directory and name pair as a lookup, so the bodies are identical and only
// the procedure number of the call tells them apart.
std::string encode_remove(std::string_view dir, std::string_view name) { return encode_lookup(dir, name); }

std::string encode_rmdir(std::string_view dir, std::string_view name) { return encode_lookup(dir, name); }

std::string encode_symlink(std::string_view dir, std::string_view name, std::string_view target) {
  XdrWriter w;
  w.opaque(dir);
  w.opaque(name);
  // The attributes stand between the name and the target, and must be written even though none is
  // set.
  sattr3(w, std::nullopt);  // symlink_attributes: a link's mode means nothing
  w.opaque(target);  // symlink_data
  return w.take();
}

std::string encode_rename(std::string_view from_dir, std::string_view from_name, std::string_view to_dir,
                          std::string_view to_name) {
  XdrWriter w;
  w.opaque(from_dir);
  w.opaque(from_name);
  w.opaque(to_dir);
  w.opaque(to_name);
  return w.take();
}

CreateReply decode_create(std::string_view reply) {
  XdrReader r(reply);
  CreateReply c;
  c.status = r.u32();
  if (c.status != NFS3_OK) return c;
  // The handle is optional even when the create succeeded; a caller that gets none has to look the
  // name up.
  if (r.boolean()) c.handle = read_handle(r);
  return c;
}

WriteReply decode_write(std::string_view reply) {
  XdrReader r(reply);
  WriteReply d;
  d.status = r.u32();
  skip_wcc_data(r);
  if (d.status != NFS3_OK) return d;
  // The server may accept fewer bytes than were sent, so callers must go by this count rather than
  // by their own.
  d.count = r.u32();
  d.committed = r.u32();
  // Compared with the verifier of a later commit, this shows whether the server lost unstable data
  // in between; a different value means the writes must be sent again.
  d.verifier = std::string(r.fixed(8));
  return d;
}

// For replies where only the outcome matters; whatever follows the status is left unparsed and
// unchecked.
StatusReply decode_status_only(std::string_view reply) {
  XdrReader r(reply);
  return StatusReply{r.u32()};
}

CommitReply decode_commit(std::string_view reply) {
  XdrReader r(reply);
  CommitReply d;
  d.status = r.u32();
  // The before and after attributes come with failures as well, so they are skipped ahead of the
  // status check to reach the verifier.
  skip_wcc_data(r);
  if (d.status != NFS3_OK) return d;
  d.verifier = std::string(r.fixed(8));
  return d;
}

FsstatReply decode_fsstat(std::string_view reply) {
  XdrReader r(reply);
  FsstatReply f;
  f.status = r.u32();
  skip_post_op_attr(r);
  if (f.status != NFS3_OK) return f;
  // Three byte counts come first, then three file counts, each in the order total, free, and
  // available to the caller. All are 64-bit words of the same shape, so a swapped pair would
  // decode without any error.
  f.tbytes = r.u64();
  f.fbytes = r.u64();
  f.abytes = r.u64();
  f.tfiles = r.u64();
  f.ffiles = r.u64();
  f.afiles = r.u64();
  f.invarsec = r.u32();
  return f;
}

}  // namespace gpuz::cache::nfs
