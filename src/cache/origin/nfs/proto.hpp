// The MOUNT 3 and NFSv3 procedures the origin uses (RFC 1813): their arguments
// encoded, their replies decoded. Decoders throw XdrError on a reply that does not
// fit its procedure; a status other than OK is a decoded value, not an error.
#pragma once

#include "cache/origin/nfs/xdr.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache::nfs {

// An NFSv3 file handle (nfs_fh3), at most 64 bytes.
using Handle = std::string;

inline constexpr std::uint32_t NF3REG = 1;
inline constexpr std::uint32_t NF3DIR = 2;
inline constexpr std::uint32_t NF3LNK = 5;
inline constexpr std::uint32_t NFS3_OK = 0;
inline constexpr std::uint32_t NFS3ERR_NOENT = 2;

// Procedure numbers.
inline constexpr std::uint32_t kMountMnt = 1;
inline constexpr std::uint32_t kMountUmnt = 3;
inline constexpr std::uint32_t kNfsGetattr = 1;
inline constexpr std::uint32_t kNfsLookup = 3;
inline constexpr std::uint32_t kNfsReadlink = 5;
inline constexpr std::uint32_t kNfsRead = 6;
inline constexpr std::uint32_t kNfsReaddirplus = 17;
inline constexpr std::uint32_t kNfsFsinfo = 19;
inline constexpr std::uint32_t kNfsWrite = 7;
inline constexpr std::uint32_t kNfsCreate = 8;
inline constexpr std::uint32_t kNfsMkdir = 9;
inline constexpr std::uint32_t kNfsSymlink = 10;
inline constexpr std::uint32_t kNfsRemove = 12;
inline constexpr std::uint32_t kNfsRmdir = 13;
inline constexpr std::uint32_t kNfsRename = 14;
inline constexpr std::uint32_t kNfsFsstat = 18;
inline constexpr std::uint32_t kNfsCommit = 21;

// stable_how of WRITE.
inline constexpr std::uint32_t kUnstable = 0;
inline constexpr std::uint32_t kDataSync = 1;
inline constexpr std::uint32_t kFileSync = 2;

// The status names of RFC 1813 ("NFS3ERR_NOENT"); an unknown value reads
// "NFS3ERR_UNKNOWN_{n}".
std::string nfsstat3_name(std::uint32_t status);
std::string mountstat3_name(std::uint32_t status);

struct Attributes {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  bool operator==(const Attributes&) const = default;
};

struct MountReply {
  std::uint32_t status = 0;
  Handle root;
};
struct GetattrReply {
  std::uint32_t status = 0;
  Attributes attributes;
  bool operator==(const GetattrReply&) const = default;
};
struct LookupReply {
  std::uint32_t status = 0;
  Handle handle;
  std::optional<Attributes> attributes;
  bool operator==(const LookupReply&) const = default;
};
struct ReadlinkReply {
  std::uint32_t status = 0;
  std::string target;
  bool operator==(const ReadlinkReply&) const = default;
};
struct ReadReply {
  std::uint32_t status = 0;
  std::string data;
  bool eof = false;
  bool operator==(const ReadReply&) const = default;
};
// The same reply with its data left where it arrived.
struct ReadReplyView {
  std::uint32_t status = 0;
  std::string_view data;
  bool eof = false;
};
// The part of a successful READ reply before its data: where the data begins in
// the reply and how long it is.
struct ReadReplyHead {
  std::uint32_t length = 0;
  bool eof = false;
  std::size_t data_at = 0;
};
struct DirEntryPlus {
  std::string name;  // bytes as sent
  std::uint64_t cookie = 0;
  std::optional<Attributes> attributes;
  std::optional<Handle> handle;
  bool operator==(const DirEntryPlus&) const = default;
};
struct ReaddirplusReply {
  std::uint32_t status = 0;
  std::string verifier;  // 8 bytes
  std::vector<DirEntryPlus> entries;
  bool eof = false;
  bool operator==(const ReaddirplusReply&) const = default;
};
struct FsinfoReply {
  std::uint32_t status = 0;
  std::uint32_t rtmax = 0;
  std::uint32_t wtmax = 0;
};

// What CREATE and MKDIR give back: the new object's handle when the server sent
// one (post_op_fh3).
struct CreateReply {
  std::uint32_t status = 0;
  std::optional<Handle> handle;
};
struct WriteReply {
  std::uint32_t status = 0;
  std::uint32_t count = 0;      // bytes the server accepted
  std::uint32_t committed = 0;  // stable_how
  std::string verifier;         // 8 bytes
};
// Replies that carry only a status (COMMIT, REMOVE) as far as the origin uses them.
struct StatusReply {
  std::uint32_t status = 0;
};
// COMMIT with its write verifier: one that differs from the WRITEs' verifier says
// the server restarted and may have lost what it had not yet stored.
struct CommitReply {
  std::uint32_t status = 0;
  std::string verifier;  // 8 bytes
};
struct FsstatReply {
  std::uint32_t status = 0;
  std::uint64_t tbytes = 0;
  std::uint64_t fbytes = 0;
  std::uint64_t abytes = 0;
  std::uint64_t tfiles = 0;
  std::uint64_t ffiles = 0;
  std::uint64_t afiles = 0;
  std::uint32_t invarsec = 0;
};

std::string encode_dirpath(std::string_view path);
std::string encode_handle(std::string_view handle);
std::string encode_lookup(std::string_view dir, std::string_view name);
std::string encode_read(std::string_view handle, std::uint64_t offset, std::uint32_t count);
std::string encode_readdirplus(std::string_view dir, std::uint64_t cookie, std::string_view verifier,
                               std::uint32_t dircount, std::uint32_t maxcount);

MountReply decode_mnt(std::string_view reply);
GetattrReply decode_getattr(std::string_view reply);
LookupReply decode_lookup(std::string_view reply);
ReadlinkReply decode_readlink(std::string_view reply);
// `asked` is the call's count: a reply carrying more data is refused.
ReadReply decode_read(std::string_view reply, std::uint32_t asked);
ReadReplyView decode_read_view(std::string_view reply, std::uint32_t asked);
// The head of a READ reply from its first bytes; nothing for a status other than
// NFS3_OK. Throws what `decode_read_view` throws for the same head, and when the
// bytes end before the data's length.
std::optional<ReadReplyHead> decode_read_head(std::string_view first_bytes, std::uint32_t asked);
// At most `max_entries` entries are accepted in one page.
ReaddirplusReply decode_readdirplus(std::string_view reply, std::size_t max_entries);
FsinfoReply decode_fsinfo(std::string_view reply);

// What the origin holds is read by every node, whatever account its reads use:
// files and folders are created readable to all, as a client with the usual umask
// makes them. A call without a mode leaves it to the server, which may make
// folders nobody may enter (000) and files only the caller reads (0600).
inline constexpr std::uint32_t kNewFileMode = 0644;
inline constexpr std::uint32_t kNewDirMode = 0755;

// Objects are created with a sattr3 that sets only the mode above, both times
// DONT_CHANGE: the server decides owner and group from the call's credentials.
// CREATE asks UNCHECKED: an existing file is opened as it is.
std::string encode_create_unchecked(std::string_view dir, std::string_view name);
std::string encode_mkdir(std::string_view dir, std::string_view name);
std::string encode_write(std::string_view file, std::uint64_t offset, std::uint32_t count, std::uint32_t stable,
                         std::string_view data);
// WRITE's arguments up to its data's length: the data itself follows them as an
// opaque (RpcPipeline::send pads it).
std::string encode_write_head(std::string_view file, std::uint64_t offset, std::uint32_t count, std::uint32_t stable,
                              std::uint32_t data_length);
std::string encode_commit(std::string_view file, std::uint64_t offset, std::uint32_t count);
std::string encode_remove(std::string_view dir, std::string_view name);
// RMDIR's arguments are those of REMOVE.
std::string encode_rmdir(std::string_view dir, std::string_view name);
// SYMLINK with a sattr3 that sets nothing and the target text as given.
std::string encode_symlink(std::string_view dir, std::string_view name, std::string_view target);
std::string encode_rename(std::string_view from_dir, std::string_view from_name, std::string_view to_dir,
                          std::string_view to_name);

// CREATE and MKDIR share their reply's shape.
CreateReply decode_create(std::string_view reply);
WriteReply decode_write(std::string_view reply);
StatusReply decode_status_only(std::string_view reply);
CommitReply decode_commit(std::string_view reply);
FsstatReply decode_fsstat(std::string_view reply);

}  // namespace gpuz::cache::nfs
