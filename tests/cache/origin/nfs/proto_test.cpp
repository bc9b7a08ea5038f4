/*
 * Checks the NFSv3 client's message handling without a server: replies are put together field by
 * field with XdrWriter, be32 and fattr, then handed to the decode functions. Each reply must
 * either give back the values written into it or throw XdrError, so the field order here has to
 * follow the protocol. The other tests compare fixed results: the credential body, status names,
 * the NFSv4 hint and the transfer size derived from a server's offer.
 */
#include "cache/origin/nfs/proto.hpp"
#include "cache/origin/nfs/rpc.hpp"
#include "cache/origin/nfs/session.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace gpuz::cache::nfs {
namespace {

std::string be32(std::uint32_t v) {
  XdrWriter w;
  w.u32(v);
  return w.take();
}

// An NFSv3 attribute block is 84 bytes. The type, four zero words and the size take 4 + 16 + 8 =
// 28, and 56 zero bytes fill the rest; any other length would shift the fields a test writes next.
std::string fattr(std::uint32_t type, std::uint64_t size) {
  XdrWriter w;
  w.u32(type);
  for (int i = 0; i < 4; ++i) w.u32(0);
  w.u64(size);
  std::string out = w.take();
  out.append(84 - out.size(), '\0');
  return out;
}

TEST(NfsCredentials, AuthUnixBodyIsStampMachineUidGidAndNoGroups) {
  const std::string body = auth_unix_body({1234, 5678});
  // The name is 18 bytes, so XDR pads it with two zeros to 20 while the length word stays 18. The
  // last zero is the group count.
  std::string want = be32(0x6770757a) + be32(18) + "gpu-zorvane-worker" + std::string(2, '\0') + be32(1234) +
                     be32(5678) + be32(0);
  EXPECT_EQ(body, want);
  EXPECT_EQ(body.substr(0, 4), "gpuz");
}

TEST(NfsReplies, HostileLengthsAreRefusedAndWellFormedRepliesRead) {
  struct Row {
    const char* what;
    std::function<void()> decode;
    bool throws;
  };
  const std::string handle65(65, 'h');
  const std::string handle64(64, 'h');
  // One byte above NFSv3's 64-byte handle limit. Both attribute flags are 0, so the handle length
  // is the only thing wrong.
  XdrWriter lookup_big;
  lookup_big.u32(0);
  lookup_big.opaque(handle65);
  lookup_big.u32(0);
  lookup_big.u32(0);
  XdrWriter lookup_ok;
  lookup_ok.u32(0);
  lookup_ok.opaque(handle64);
  lookup_ok.u32(1);
  lookup_ok.fixed(fattr(NF3DIR, 7));
  lookup_ok.u32(0);
  // An opaque whose length points past the record.
  std::string read_past = be32(0) + be32(0) + be32(100) + be32(0) + be32(100) + std::string(8, 'x');
  // More data than the call asked for.
  std::string read_more = be32(0) + be32(0) + be32(8) + be32(1) + be32(8) + std::string(8, 'x');
  // Same bytes as read_more; only the limit given to decode_read differs, 8 here and 4 there. The
  // words are status, attributes flag, count, eof and data length.
  std::string read_ok = be32(0) + be32(0) + be32(8) + be32(1) + be32(8) + std::string(8, 'x');
  std::string read_count_lies = be32(0) + be32(0) + be32(6) + be32(1) + be32(8) + std::string(8, 'x');
  // The eof word is 7, where XDR allows only 0 or 1.
  std::string bad_bool = be32(0) + be32(0) + be32(8) + be32(7) + be32(8) + std::string(8, 'x');
  std::string mnt_big = be32(0);
  {
    XdrWriter w;
    w.opaque(handle65);
    mnt_big += w.take() + be32(0);
  }
  // A million entries are announced, but the reply ends right after the count.
  std::string mnt_flavours = be32(0) + be32(4) + "root" + be32(1000000);

  // The lambdas hold references to the buffers above, so they may only run while this test's
  // locals live.
  const std::vector<Row> rows = {
      {"LOOKUP with a 65-byte handle", [&] { decode_lookup(lookup_big.bytes()); }, true},
      {"LOOKUP with a 64-byte handle and attributes", [&] {
         auto l = decode_lookup(lookup_ok.bytes());
         EXPECT_EQ(l.handle, handle64);
         ASSERT_TRUE(l.attributes);
         EXPECT_EQ(l.attributes->type, NF3DIR);
         EXPECT_EQ(l.attributes->size, 7u);
       }, false},
      {"READ opaque past the record", [&] { decode_read(read_past, 1000); }, true},
      {"READ with more than asked", [&] { decode_read(read_more, 4); }, true},
      {"READ as asked", [&] {
         auto r = decode_read(read_ok, 8);
         EXPECT_EQ(r.data, "xxxxxxxx");
         EXPECT_TRUE(r.eof);
       }, false},
      {"READ whose count differs from its data", [&] { decode_read(read_count_lies, 8); }, true},
      {"READ with a boolean of 7", [&] { decode_read(bad_bool, 8); }, true},
      {"MNT with a 65-byte handle", [&] { decode_mnt(mnt_big); }, true},
      {"MNT listing a million flavours", [&] { decode_mnt(mnt_flavours); }, true},
      {"FSINFO cut short", [&] { decode_fsinfo(be32(0) + be32(0) + be32(65536)); }, true},
      {"empty reply", [&] { decode_getattr(""); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.throws) {
      // An exception of another type fails the row too.
      EXPECT_THROW(row.decode(), XdrError);
    } else {
      EXPECT_NO_THROW(row.decode());
    }
  }
}

TEST(NfsReplies, DirectoryPageKeepsHandlesAndMissingAttributes) {
  XdrWriter w;
  w.u32(0);  // NFS3_OK
  w.u32(0);  // no directory attributes
  w.fixed("verifier");
  // "a": attributes and a handle; "b": neither.
  w.u32(1);
  // An entry is file id, name and cookie, then attributes and handle, each led by a 0 or 1 word.
  w.u64(10);
  w.opaque("a");
  w.u64(100);
  w.u32(1);
  w.fixed(fattr(NF3REG, 42));
  w.u32(1);
  w.opaque("ha");
  w.u32(1);
  w.u64(11);
  w.opaque("b");
  w.u64(200);
  w.u32(0);
  w.u32(0);
  w.u32(0);  // end of list
  w.u32(1);  // eof
  auto page = decode_readdirplus(w.bytes(), 10);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.verifier, "verifier");
  EXPECT_TRUE(page.eof);
  EXPECT_EQ(page.entries[0].handle, std::optional<Handle>("ha"));
  EXPECT_EQ(page.entries[0].attributes->size, 42u);
  EXPECT_EQ(page.entries[1].cookie, 200u);
  EXPECT_FALSE(page.entries[1].attributes);
  EXPECT_FALSE(page.entries[1].handle);
  // The same page has two entries, more than the limit of 1 allows.
  EXPECT_THROW(decode_readdirplus(w.bytes(), 1), XdrError);
}

TEST(NfsNames, StatusesAndAcceptStatesUseTheRfcSpelling) {
  EXPECT_EQ(nfsstat3_name(2), "NFS3ERR_NOENT");
  EXPECT_EQ(nfsstat3_name(13), "NFS3ERR_ACCES");
  EXPECT_EQ(nfsstat3_name(70), "NFS3ERR_STALE");
  EXPECT_EQ(nfsstat3_name(10008), "NFS3ERR_JUKEBOX");
  // An unlisted status keeps its number in the name.
  EXPECT_EQ(nfsstat3_name(4242), "NFS3ERR_UNKNOWN_4242");
  EXPECT_EQ(mountstat3_name(13), "MNT3ERR_ACCES");
  EXPECT_EQ(accept_stat_name(1), "PROG_UNAVAIL");
  EXPECT_EQ(accept_stat_name(2), "PROG_MISMATCH");
}

TEST(NfsSession, HintAndTransferSizes) {
  struct HintRow {
    const char* failure;
    bool hint;
  };
  for (const auto& row : std::vector<HintRow>{{"RPC not accepted: PROG_UNAVAIL", true},
                                              {"x ProgUnavail", true},
                                              {"PROG_MISMATCH (server offers versions 4 to 4)", true},
                                              {"ProgMismatch", true},
                                              {"MNT /x: MNT3ERR_ACCES", false},
                                              {"connect 127.0.0.1:2049: Connection refused", false}}) {
    SCOPED_TRACE(row.failure);
    EXPECT_EQ(!nfsv4_only_hint(row.failure).empty(), row.hint);
  }
  // The text starts with a space so that it can follow a failure message directly.
  EXPECT_EQ(nfsv4_only_hint("PROG_UNAVAIL"),
            " (the server offers no NFSv3 service \xe2\x80\x94 it may be NFSv4-only; declare an already-mounted path "
            "instead)");
  struct SizeRow {
    std::uint32_t offered, size;
  };
  // An offer of 0 gives 256 KiB, offers above 1 MiB are cut to 1 MiB, and smaller ones pass
  // unchanged, even 1.
  for (const auto& row : std::vector<SizeRow>{{0, 262144}, {4194304, 1048576}, {1048576, 1048576},
                                              {65536, 65536}, {1, 1}}) {
    EXPECT_EQ(transfer_size_from(row.offered), row.size) << row.offered;
  }
}

}  // namespace
}  // namespace gpuz::cache::nfs
