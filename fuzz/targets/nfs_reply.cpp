// Replies of an NFSv3 server, as the origin client decodes them: the first byte
// picks the procedure (READDIRPLUS, READ, LOOKUP, GETATTR, READLINK), the rest is
// the reply body after the RPC header. A malformed reply may only be refused with
// the decoder's own error; the names a listing keeps must be single components.
#include "cache/origin/nfs/proto.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/xdr.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nfs = gpuz::cache::nfs;
  if (size == 0) return 0;
  const auto body = gpuz::fuzz::as_text(data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0: {
        auto reply = nfs::decode_readdirplus(body, 32768 / 24 + 1);
        for (const auto& e : reply.entries) {
          if (nfs::is_single_component(e.name) &&
              (e.name.empty() || e.name.find('/') != std::string::npos || e.name.find('\0') != std::string::npos))
            std::abort();
        }
        break;
      }
      case 1: {
        auto reply = nfs::decode_read(body, 65536);
        if (reply.status == nfs::NFS3_OK && reply.data.size() > 65536) std::abort();
        break;
      }
      case 2: (void)nfs::decode_lookup(body); break;
      case 3: (void)nfs::decode_getattr(body); break;
      default: (void)nfs::decode_readlink(body); break;
    }
  } catch (const nfs::XdrError&) {
  }
  return 0;
}
