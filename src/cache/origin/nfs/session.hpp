// One mounted conversation with the NFS shared origin: the MOUNT and NFS
// connections, the origin root's handle and the sizes the server agreed to. A
// session belongs to one task, carries one call at a time and is never pooled or
// reconnected: after a failure the caller opens a new one.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "node/manifest.hpp"
#include "cache/origin/nfs/proto.hpp"
#include "cache/origin/nfs/rpc.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::cache::nfs {

// The waits that bound the origin's calls. Tests shorten them; the texts quote them.
struct OriginTimings {
  Clock::duration mount_attempt = std::chrono::seconds(8);
  Clock::duration call = std::chrono::seconds(20);
  Clock::duration close = std::chrono::seconds(2);
  // The portmapper's port; tests point it elsewhere.
  std::uint16_t portmapper_port = 111;
  // The whole origin listing of a session's start: registration never waits
  // longer than this on an origin.
  Clock::duration inventory = std::chrono::seconds(30);
};

inline constexpr std::uint32_t kDefaultTransferSize = 262144;
inline constexpr std::uint32_t kMaxTransferSize = 1048576;
// The reply limit of the calls whose replies carry no file data.
inline constexpr std::size_t kSmallReply = 16 * 1024;

struct OriginSession {
  std::unique_ptr<RpcConnection> nfs;
  std::unique_ptr<RpcConnection> mount;
  std::string export_path;
  Handle root;
  std::uint32_t read_size = kDefaultTransferSize;
  std::uint32_t write_size = kDefaultTransferSize;
  RpcCredentials credentials;
  OriginTimings timings;
};

// The hint appended to a mount failure whose text names the RPC answer of a
// server without NFS or MOUNT version 3.
std::string nfsv4_only_hint(std::string_view client_failure);

// FSINFO's rtmax or wtmax as a transfer size: 0 gives 256 KiB, else at most 1 MiB.
std::uint32_t transfer_size_from(std::uint32_t offered);

awaitable<Result<OriginSession, std::string>> open_origin_session(const SharedOriginNfs& origin,
                                                                  OriginTimings timings = {});
awaitable<void> close_origin_session(OriginSession session);

// Sends one NFSv3 call under the call deadline: the result bytes, or "nfs origin
// {label}: no answer after {}s" / "nfs origin {label}: {client failure}".
awaitable<Result<std::string, std::string>> rpc_deadline(OriginSession& s, std::string_view label,
                                                         std::uint32_t procedure, std::string args,
                                                         std::size_t max_reply);

// One call whose reply `decode` turns into its typed form; a reply that does not
// decode fails "nfs origin {label}: reply cannot be decoded: {}".
template <class Reply, class Decode>
awaitable<Result<Reply, std::string>> typed_call(OriginSession& s, std::string_view label, std::uint32_t procedure,
                                                 std::string args, std::size_t max_reply, Decode decode) {
  auto raw = co_await rpc_deadline(s, label, procedure, std::move(args), max_reply);
  if (!raw) co_return Err{std::move(raw).error()};
  try {
    co_return decode(raw.value());
  } catch (const XdrError& e) {
    co_return Err{fmt::format("nfs origin {}: reply cannot be decoded: {}", label, e.what())};
  }
}

awaitable<Result<ReadReply, std::string>> nfs_read(OriginSession& s, const Handle& fh, std::uint64_t offset,
                                                   std::uint32_t count);
awaitable<Result<ReadlinkReply, std::string>> nfs_readlink(OriginSession& s, const Handle& fh);
awaitable<Result<GetattrReply, std::string>> nfs_getattr(OriginSession& s, const Handle& fh);

struct LookupFound {
  Handle handle;
  std::optional<Attributes> attributes;
};
// Nothing for NFS3ERR_NOENT; another status fails "nfs origin lookup {name}: {status}".
awaitable<Result<std::optional<LookupFound>, std::string>> nfs_lookup(OriginSession& s, const Handle& dir,
                                                                      std::string_view name);
// The handle when the name is a directory (or came without attributes).
awaitable<Result<std::optional<Handle>, std::string>> lookup_origin_dir(OriginSession& s, const Handle& dir,
                                                                        std::string_view name);

}  // namespace gpuz::cache::nfs
