/*
 * Opens, uses and closes one NFSv3 session with the shared origin. Opening resolves the host to an
 * address, finds the service ports, mounts the export and probes the NFS service, then walks the
 * configured subpath and asks for the transfer sizes. The typed calls go through rpc_deadline,
 * which puts a time limit on the wait and turns a failure into text; the state they share is the
 * OriginSession passed by reference, so it must outlive them. Closing sends an unmount over the
 * MOUNT connection kept since opening, then closes both connections.
 */
#include "cache/origin/nfs/session.hpp"

#include "cache/config.hpp"

#include <fmt/format.h>

namespace gpuz::cache::nfs {

namespace {

constexpr std::uint32_t kNfsVersion = 3;
constexpr std::uint32_t kMountVersion = 3;

// Fractions are dropped, for the error texts only: 2500 ms prints as 2, and a wait shortened below
// one second prints as 0.
template <class Rep, class Period>
long long whole_seconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What a successful attempt hands over. The MOUNT connection stays open beside the NFS one because
// close_origin_session sends its UMNT there; root is the export's own root, before any subpath is
// applied.
struct Mounted {
  std::unique_ptr<RpcConnection> nfs;
  std::unique_ptr<RpcConnection> mount;
  Handle root;
};

awaitable<Result<asio::ip::address, std::string>> origin_address(const SharedOriginNfs& origin) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(origin.host, ec);
  // A literal IPv4 or IPv6 address needs no lookup and skips the blocking job.
  if (!ec) co_return literal;
  const std::string host = origin.host;
  // The port only completes the resolver's query. The result keeps the address alone, and
  // mount_attempt picks the real port later.
  const std::string service = std::to_string(origin.nfsPort.value_or(2049));
  // The synchronous resolve would hold up the scheduler, so it runs as a blocking job with its own
  // io_context. Host and service are captured by value, leaving the job no reference into origin.
  auto job = [host, service]() -> Result<asio::ip::address, std::string> {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code rec;
    auto results = resolver.resolve(host, service, rec);
    if (rec) return Err{fmt::format("nfs origin: resolve host {}: {}", host, rec.message())};
    std::optional<asio::ip::address> any;
    for (const auto& entry : results) {
      auto a = entry.endpoint().address();
      // The first IPv4 address wins wherever it stands in the results. Otherwise the first address
      // found is used: for one IPv6 entry followed by one IPv4 entry, the IPv4 one is returned.
      if (a.is_v4()) return a;
      if (!any) any = a;
    }
    if (!any) return Err{fmt::format("nfs origin: host {} has no address", host)};
    return *any;
  };
  co_return co_await blocking(std::move(job));
}

// The ports the origin lacks, from the portmapper over an ordinary connection.
awaitable<Result<std::pair<std::uint16_t, std::uint16_t>, std::string>> service_ports(
    const asio::ip::address& address, const SharedOriginNfs& origin, std::uint16_t portmapper_port) {
  // With both ports configured the portmapper is never contacted, so an origin that does not
  // expose it can still be mounted. With one configured, only the other is asked for below.
  if (origin.mountPort && origin.nfsPort) co_return std::pair{*origin.mountPort, *origin.nfsPort};
  auto pm = co_await RpcConnection::connect(address, portmapper_port, SourcePort::Ordinary);
  if (!pm) co_return Err{"portmapper: " + pm.error()};
  auto ask = [&](std::uint32_t program, std::uint32_t version,
                 std::string_view what) -> awaitable<Result<std::uint16_t, std::string>> {
    auto port = co_await portmap_getport(*pm.value(), program, version);
    if (!port) co_return Err{"portmapper: " + port.error()};
    // The portmapper answers port 0 for a program that is not registered. The text names
    // PROG_UNAVAIL so that nfsv4_only_hint recognises it and adds its hint to the final error.
    if (port.value() == 0) {
      co_return Err{fmt::format("portmapper: {} version 3 over TCP is not registered (PROG_UNAVAIL)", what)};
    }
    co_return port.value();
  };
  std::uint16_t mount_port = 0;
  std::uint16_t nfs_port = 0;
  if (origin.mountPort) {
    mount_port = *origin.mountPort;
  } else {
    auto p = co_await ask(kMountProgram, kMountVersion, "MOUNT");
    if (!p) co_return Err{std::move(p).error()};
    mount_port = p.value();
  }
  if (origin.nfsPort) {
    nfs_port = *origin.nfsPort;
  } else {
    auto p = co_await ask(kNfsProgram, kNfsVersion, "NFS");
    if (!p) co_return Err{std::move(p).error()};
    nfs_port = p.value();
  }
  co_return std::pair{mount_port, nfs_port};
}

awaitable<Result<Mounted, std::string>> mount_attempt(const asio::ip::address& address, const SharedOriginNfs& origin,
                                                      const RpcCredentials& cred, SourcePort source,
                                                      std::uint16_t portmapper_port) {
  auto ports = co_await service_ports(address, origin, portmapper_port);
  if (!ports) co_return Err{std::move(ports).error()};
  auto [mount_port, nfs_port] = ports.value();
  // The source port kind applies to both the MOUNT and the NFS connection, since a server may
  // check it on either; the portmapper was asked from an ordinary port.
  auto mconn = co_await RpcConnection::connect(address, mount_port, source);
  if (!mconn) co_return Err{"mount service: " + mconn.error()};
  auto mnt = co_await mconn.value()->call(kMountProgram, kMountVersion, kMountMnt, encode_dirpath(origin.export_),
                                          cred, kSmallReply);
  if (!mnt) co_return Err{"MNT: " + mnt.error()};
  MountReply reply;
  try {
    reply = decode_mnt(mnt.value());
  } catch (const XdrError& e) {
    co_return Err{fmt::format("MNT: reply cannot be decoded: {}", e.what())};
  }
  if (reply.status != 0) co_return Err{fmt::format("MNT {}: {}", origin.export_, mountstat3_name(reply.status))};
  auto nconn = co_await RpcConnection::connect(address, nfs_port, source);
  if (!nconn) co_return Err{"NFS service: " + nconn.error()};
  // The null procedure: a server without NFS version 3 says so here, with
  // PROG_UNAVAIL or PROG_MISMATCH, rather than at the first real call.
  auto ping = co_await nconn.value()->call(kNfsProgram, kNfsVersion, 0, {}, cred, 64);
  if (!ping) co_return Err{"NFS service: " + ping.error()};
  co_return Mounted{std::move(nconn).value(), std::move(mconn).value(), std::move(reply.root)};
}

}  // namespace

std::string nfsv4_only_hint(std::string_view client_failure) {
  // Both spellings are searched because the failure text may come from this code or from the RPC
  // client. The hint begins with a space, as it is appended directly to that text.
  for (std::string_view s : {"PROG_UNAVAIL", "ProgUnavail", "PROG_MISMATCH", "ProgMismatch"}) {
    if (client_failure.find(s) != std::string_view::npos) {
      return " (the server offers no NFSv3 service \xe2\x80\x94 it may be NFSv4-only; declare an already-mounted "
             "path instead)";
    }
  }
  return {};
}

std::uint32_t transfer_size_from(std::uint32_t offered) {
  if (offered == 0) return kDefaultTransferSize;
  // An offer of 64 KiB is kept as it is, while 4 MiB is cut to 1 MiB.
  return std::min(offered, kMaxTransferSize);
}

awaitable<Result<OriginSession, std::string>> open_origin_session(const SharedOriginNfs& origin,
                                                                  OriginTimings timings) {
  const std::string display = shared_origin_display(SharedOrigin{origin});
  auto address = co_await origin_address(origin);
  if (!address) co_return Err{std::move(address).error()};
  const RpcCredentials cred{origin.uid.value_or(0), origin.gid.value_or(0)};

  std::optional<Result<Mounted, std::string>> attempt;
  // Many NFS servers refuse clients whose source port is not a reserved one, while binding such a
  // port usually needs privileges, so an ordinary port is the second try. Each try has its own
  // deadline: with the default 8 s the two may take 16 s together, after name resolution.
  for (SourcePort source : {SourcePort::Reserved, SourcePort::Ordinary}) {
    attempt = co_await with_timeout(
        timings.mount_attempt, mount_attempt(address.value(), origin, cred, source, timings.portmapper_port));
    if (attempt && attempt->ok()) break;
  }
  // An empty attempt means the last try ran into its deadline; this must be ruled out before the
  // result inside is read. Only the last try is reported, so the reserved port's failure is lost
  // once the ordinary one has run.
  if (!attempt) {
    co_return Err{fmt::format("nfs origin: {} did not answer after {}s", display, whole_seconds(timings.mount_attempt))};
  }
  if (!attempt->ok()) {
    const std::string& why = attempt->error();
    co_return Err{fmt::format("nfs origin: mount {} failed: {}{}", display, why, nfsv4_only_hint(why))};
  }
  Mounted m = std::move(*attempt).value();

  OriginSession s;
  s.nfs = std::move(m.nfs);
  s.mount = std::move(m.mount);
  s.export_path = origin.export_;
  s.root = std::move(m.root);
  s.credentials = cred;
  s.timings = timings;

  if (origin.subpath) {
    std::string_view rest = *origin.subpath;
    // Walks one component per LOOKUP, moving s.root down each time, so the session ends up rooted
    // at the subpath. For "a//b/" the components are "a", an empty one that is skipped, and "b";
    // the trailing slash leaves rest empty and ends the loop.
    while (!rest.empty()) {
      auto cut = rest.find('/');
      std::string_view component = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      if (component.empty()) continue;
      auto dir = co_await lookup_origin_dir(s, s.root, component);
      if (!dir) co_return Err{std::move(dir).error()};
      // Also taken when the name exists but is not a directory, as lookup_origin_dir returns
      // nothing for both.
      if (!dir.value()) {
        co_return Err{fmt::format("nfs origin: subpath component \"{}\" not found under {}", component, display)};
      }
      s.root = std::move(*dir.value());
    }
  }

  // A server that cannot say its sizes still serves: the defaults do.
  auto fsinfo = co_await rpc_deadline(s, "fsinfo", kNfsFsinfo, encode_handle(s.root), kSmallReply);
  if (fsinfo) {
    try {
      auto f = decode_fsinfo(fsinfo.value());
      if (f.status == NFS3_OK) {
        s.read_size = transfer_size_from(f.rtmax);
        s.write_size = transfer_size_from(f.wtmax);
      }
    } catch (const XdrError&) {
    }
  }
  co_return s;
}

// Takes the session by value, so its connections stay alive until the unmount is over. UMNT is a
// courtesy to the server: its outcome is ignored and its wait is bounded by timings.close.
awaitable<void> close_origin_session(OriginSession session) {
  if (session.mount && session.mount->is_open()) {
    auto* mount = session.mount.get();
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps
    // parameters in its own frame but reaches captures through the lambda object.
    auto umnt = [](RpcConnection* m, std::string path, RpcCredentials cred) -> awaitable<void> {
      (void)co_await m->call(kMountProgram, kMountVersion, kMountUmnt, encode_dirpath(path), cred, 64);
    };
    (void)co_await with_timeout(session.timings.close, umnt(mount, session.export_path, session.credentials));
  }
  if (session.mount) session.mount->close();
  if (session.nfs) session.nfs->close();
}

awaitable<Result<std::string, std::string>> rpc_deadline(OriginSession& s, std::string_view label,
                                                         std::uint32_t procedure, std::string args,
                                                         std::size_t max_reply) {
  auto reply = co_await with_timeout(
      s.timings.call, s.nfs->call(kNfsProgram, kNfsVersion, procedure, args, s.credentials, max_reply));
  // Two layers are unpacked here: an empty optional is the deadline passing, while a result
  // holding an error is the RPC client's own failure.
  if (!reply) co_return Err{fmt::format("nfs origin {}: no answer after {}s", label, whole_seconds(s.timings.call))};
  if (!reply->ok()) co_return Err{fmt::format("nfs origin {}: {}", label, reply->error())};
  co_return std::move(*reply).value();
}

awaitable<Result<ReadReply, std::string>> nfs_read(OriginSession& s, const Handle& fh, std::uint64_t offset,
                                                   std::uint32_t count) {
  // The reply limit leaves 4096 bytes beyond the data for the rest of the reply: a read of 262144
  // allows 266240. No NFS status is checked here, unlike in nfs_lookup.
  return typed_call<ReadReply>(s, "read", kNfsRead, encode_read(fh, offset, count), std::size_t{count} + 4096,
                               [count](std::string_view r) { return decode_read(r, count); });
}

awaitable<Result<ReadlinkReply, std::string>> nfs_readlink(OriginSession& s, const Handle& fh) {
  return typed_call<ReadlinkReply>(s, "readlink", kNfsReadlink, encode_handle(fh), kSmallReply,
                                   [](std::string_view r) { return decode_readlink(r); });
}

awaitable<Result<GetattrReply, std::string>> nfs_getattr(OriginSession& s, const Handle& fh) {
  return typed_call<GetattrReply>(s, "getattr", kNfsGetattr, encode_handle(fh), kSmallReply,
                                  [](std::string_view r) { return decode_getattr(r); });
}

awaitable<Result<std::optional<LookupFound>, std::string>> nfs_lookup(OriginSession& s, const Handle& dir,
                                                                      std::string_view name) {
  auto r = co_await typed_call<LookupReply>(s, "lookup", kNfsLookup, encode_lookup(dir, name), kSmallReply,
                                            [](std::string_view b) { return decode_lookup(b); });
  if (!r) co_return Err{std::move(r).error()};
  // A missing name is an ordinary answer, kept apart from errors so that callers can tell absence
  // from failure.
  if (r->status == NFS3ERR_NOENT) co_return std::optional<LookupFound>{};
  if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin lookup {}: {}", name, nfsstat3_name(r->status))};
  co_return std::optional<LookupFound>(LookupFound{std::move(r->handle), r->attributes});
}

awaitable<Result<std::optional<Handle>, std::string>> lookup_origin_dir(OriginSession& s, const Handle& dir,
                                                                        std::string_view name) {
  auto found = co_await nfs_lookup(s, dir, name);
  if (!found) co_return Err{std::move(found).error()};
  if (!found.value()) co_return std::optional<Handle>{};
  auto& f = *found.value();
  // NFSv3 lets a server leave attributes out of a LOOKUP reply, so a handle without them is
  // accepted as a directory rather than reported missing. A caller therefore cannot take the type
  // as proven.
  if (!f.attributes || f.attributes->type == NF3DIR) co_return std::optional<Handle>(std::move(f.handle));
  co_return std::optional<Handle>{};
}

}  // namespace gpuz::cache::nfs
