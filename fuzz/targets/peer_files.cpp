// The model-transfer listener's handler on a real cache folder, as another node
// meets it: a method, a target, a range header and the credentials, NUL
// separated. Credentials "grant:{dest}" are a models grant for the repository
// "org/name" signed here, "grant-other:{dest}" one for "org/other", and
// "grant-kind:{dest}" and "grant-from:{dest}" grants for "org/name" that this
// listener must refuse (of kind "registry"; for fetching from another node);
// anything else is sent as the authorization header itself. The repository's
// snapshot holds files, a link to its own blob, links that lead out of the
// repository (absolute, relative, into another repository, to a folder
// elsewhere), a link to itself and a FIFO: only the repository's own bytes may
// ever be served. And they must be: a GET with a grant for the repository of a
// file it holds gets that file, whole or the slice its range names.
#include "base/clock.hpp"
#include "base/io_shards.hpp"
#include "gateway/error.hpp"
#include "gateway/peer_files.hpp"

#include "../byte_range.hpp"
#include "../data_token.hpp"
#include "../fuzz_input.hpp"
#include "../served_headers.hpp"
#include "../../tests/support/loopback_client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <stdlib.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace gw = gpuz::gateway;
namespace net = gpuz::net;
using gpuz::awaitable;

constexpr std::string_view kSecret = "transfer-secret";
constexpr std::string_view kSource = "node-src";
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct CacheFolder {
  fs::path root;
  // The bytes each repository may serve; nothing outside the repositories ever is.
  std::vector<std::string> own = {"config-0123456789", "sub-a-text", "blob-bytes-of-the-weights"};
  std::vector<std::string> other = {"other-repository-bytes"};
  std::vector<std::string> outside = {"outside-secret", "outside-folder-secret"};
  std::string sibling = "sibling-repository-bytes";
  std::shared_ptr<gw::ModelTransferContext> ctx;

  CacheFolder() {
    char tmpl[] = "/tmp/gpuz-fuzz-peer-files-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    const fs::path hub = root / "cache" / "hub";
    const fs::path repo = hub / "models--org--name";
    const fs::path snap = repo / "snapshots" / kRevision;
    fs::create_directories(snap / "sub");
    fs::create_directories(snap / "dir");
    fs::create_directories(repo / "blobs");
    fs::create_directories(hub / "models--org--other" / "snapshots" / kRevision);
    fs::create_directories(hub / "models--org--name2" / "snapshots" / kRevision);
    fs::create_directories(root / "outside-folder");
    write(snap / "config.json", own[0]);
    write(snap / "sub" / "a.txt", own[1]);
    write(repo / "blobs" / "b1", own[2]);
    write(hub / "models--org--other" / "snapshots" / kRevision / "x", other[0]);
    write(hub / "models--org--name2" / "snapshots" / kRevision / "y", sibling);
    write(root / "outside.txt", outside[0]);
    write(root / "outside-folder" / "y", outside[1]);
    fs::create_symlink("../../blobs/b1", snap / "weights.bin");
    fs::create_symlink("sub", snap / "sub-link");
    fs::create_symlink(root / "outside.txt", snap / "escape.txt");
    fs::create_symlink("../../../../../outside.txt", snap / "relative-escape.txt");
    fs::create_symlink(fs::path("../../../models--org--other/snapshots") / kRevision / "x", snap / "neighbour");
    fs::create_symlink(root / "outside-folder", snap / "outdir");
    // Into a repository whose folder's name begins with this one's.
    fs::create_symlink(fs::path("../../../models--org--name2/snapshots") / kRevision / "y", snap / "name2-link");
    fs::create_symlink(hub / "models--org--name2", snap / "name2-folder");
    fs::create_symlink("loop", snap / "loop");
    if (::mkfifo((snap / "fifo").c_str(), 0600) != 0) std::abort();
    write(root / "manifest.json",
          R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
              (root / "cache").string() + R"("}],"peerServe":{"enabled":true,"maxSessions":4}})");
    ctx = std::make_shared<gw::ModelTransferContext>(
        root / "manifest.json", std::make_shared<gw::TextCell>(std::string(kSecret)),
        std::make_shared<gw::TextCell>(std::string(kSource)), gpuz::traffic::PacerClock::steady(),
        []() -> awaitable<std::optional<std::uint64_t>> { co_return std::nullopt; });
  }
  ~CacheFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

CacheFolder& folder() {
  static CacheFolder f;
  return f;
}

// The grants signed here: by the credentials' prefix, the source node, the kind
// and the repository each names.
struct SignedGrant {
  std::string_view prefix;
  std::string_view source;
  const char* kind;
  const char* repo;
};
constexpr SignedGrant kSignedGrants[] = {
    {"grant:", kSource, "models", "org/name"},
    {"grant-other:", kSource, "models", "org/other"},
    // Signed with the listener's secret, yet not for it: a registry grant, and a
    // models grant for fetching from another node.
    {"grant-kind:", kSource, "registry", "org/name"},
    {"grant-from:", "node-elsewhere", "models", "org/name"},
};

std::string authorization(std::string_view credentials) {
  for (const auto& g : kSignedGrants) {
    if (credentials.starts_with(g.prefix)) {
      const auto grant =
          gpuz::fuzz::grant_json(g.source, credentials.substr(g.prefix.size()), g.kind, g.repo, kRevision);
      return "Bearer " + gpuz::fuzz::sign_data_token(grant, kSecret);
    }
  }
  return std::string(credentials);
}

// A grant of another kind, or one naming another node as the source, opens nothing.
bool foreign_grant(std::string_view credentials) {
  return credentials.starts_with("grant-kind:") || credentials.starts_with("grant-from:");
}

// The files each repository's snapshot holds, by their path in a request, with
// the bytes a grant for it is served: regular files, one behind a link into the
// repository's blobs and one behind a link to a folder of the snapshot.
const std::map<std::string, std::string, std::less<>>& grant_files(bool other) {
  static const auto own = [] {
    const auto& f = folder();
    return std::map<std::string, std::string, std::less<>>{
        {"/files/models/models--org--name/config.json", f.own[0]},
        {"/files/models/models--org--name/sub/a.txt", f.own[1]},
        {"/files/models/models--org--name/sub-link/a.txt", f.own[1]},
        {"/files/models/models--org--name/weights.bin", f.own[2]}};
  }();
  static const auto others = std::map<std::string, std::string, std::less<>>{
      {"/files/models/models--org--other/x", folder().other[0]}};
  return other ? others : own;
}

// Links of the repository's snapshot whose files lie in another repository or
// outside the cache: a grant for the repository never opens them.
bool leads_out(std::string_view target) {
  static const std::string kOut[] = {"escape.txt", "relative-escape.txt", "neighbour", "outdir/y", "name2-link",
                                     std::string("name2-folder/snapshots/") + kRevision + "/y"};
  constexpr std::string_view kPrefix = "/files/models/models--org--name/";
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kPrefix)) return false;
  const std::string_view rest = path.substr(kPrefix.size());
  return std::find(std::begin(kOut), std::end(kOut), rest) != std::end(kOut);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// What a request that the listener must serve gets: the status, the bytes and, for
// a range, its "content-range"; nothing for a request it may refuse.
struct MustServe {
  unsigned status = 200;
  std::string body;
  std::string content_range;
};

std::optional<MustServe> must_serve(std::string_view method, std::string_view target, std::string_view range,
                                    std::string_view credentials) {
  if (method != "GET") return std::nullopt;
  const bool other = credentials.starts_with("grant-other:");
  if (!other && !credentials.starts_with("grant:")) return std::nullopt;
  if (blank(credentials.substr(credentials.find(':') + 1))) return std::nullopt;
  // The query is the client's own: the same file whatever it says.
  const auto& files = grant_files(other);
  const auto file = files.find(target.substr(0, target.find('?')));
  if (file == files.end()) return std::nullopt;
  const std::string& whole = file->second;
  if (range.empty()) return MustServe{200, whole, {}};
  const auto slice = gpuz::fuzz::expected_range(range, whole.size());
  if (!slice) return MustServe{416, {}, "bytes */" + std::to_string(whole.size())};
  return MustServe{206, whole.substr(slice->first, slice->count),
                   "bytes " + std::to_string(slice->first) + "-" + std::to_string(slice->first + slice->count - 1) +
                       "/" + std::to_string(whole.size())};
}

// The body as a client of a real loopback connection receives it; false unless the
// sending ended with the whole length sent.
bool send_whole(gw::PeerFileBody& file, std::string& received) {
  static auto listener = net::TcpServerListener::bind_any_v4(0, 4);
  if (!listener) std::abort();
  const std::uint16_t port = listener->port();
  auto client = gpuz::test::receive_from_loopback(port);
  auto sent = gw::PeerFileBody::Sent::More;
  // Sent as the listener sends: on one loop, where the wait for a piece's turn and
  // the watch of the client run one at a time.
  const auto loop = gpuz::next_io_shard();
  gpuz::block_on(gpuz::run_on_loop(loop, [&]() -> awaitable<void> {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    conn->keep_to(loop);
    while (sent == gw::PeerFileBody::Sent::More) sent = co_await file.send_next(*conn, std::chrono::seconds(60));
    conn->close();
  }()));
  received = client.get();
  return sent == gw::PeerFileBody::Sent::Done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 4);
  auto& f = folder();
  net::ServerRequest request;
  request.method = std::string(parts[0]);
  request.target = std::string(parts[1]);
  if (!parts[2].empty()) request.headers.emplace_back("Range", std::string(parts[2]));
  if (!parts[3].empty()) request.headers.emplace_back("Authorization", authorization(parts[3]));
  const bool signed_grant = parts[3].starts_with("grant");
  const auto must = must_serve(parts[0], parts[1], parts[2], parts[3]);

  {
    auto answer = gpuz::block_on(gw::handle_peer_file_request(request, f.ctx));
    const unsigned status = answer.head.status;
    if (foreign_grant(parts[3])) {
      // Refused as a grant that cannot be used here, even for a file a grant of
      // the listener's own would open.
      GPUZ_FUZZ_CHECK(!answer.file);
      if (parts[0] == "GET" && grant_files(false).contains(parts[1].substr(0, parts[1].find('?'))))
        GPUZ_FUZZ_CHECK(status == 401 || status == 403);
    }
    if (leads_out(parts[1]) && parts[3].starts_with("grant:")) {
      // Contained by whole path components: a link whose target merely begins
      // with the repository's folder name leads out of it, and is refused.
      if (answer.file || (parts[0] == "GET" && status != 403)) {
        std::fprintf(stderr, "oracle failed: %s %s leads out of the repository and was answered %u\n",
                     request.method.c_str(), request.target.c_str(), status);
        std::abort();
      }
    }
    if (must && status != must->status) {
      std::fprintf(stderr, "oracle failed: GET %s with a grant for its repository must be answered %u, it got %u\n",
                   request.target.c_str(), must->status, status);
      std::abort();
    }
    if (!answer.file) {
      if (status == 200 || status == 206) std::abort();
      if (must && status == 416) {
        const auto* range = gpuz::fuzz::find_header(answer.head.headers, "content-range");
        GPUZ_FUZZ_CHECK(range && *range == must->content_range);
      }
      return 0;
    }
    // Bytes are served only to a grant signed with the listener's secret.
    if (!signed_grant || (status != 200 && status != 206)) std::abort();
    const auto* length = gpuz::fuzz::find_header(answer.head.headers, "content-length");
    if (!length) std::abort();
    std::string body;
    if (!send_whole(*answer.file, body)) std::abort();
    if (*length != std::to_string(body.size())) std::abort();
    // What was served is one file of the repository the grant names, whole or the
    // slice its range names.
    const auto& servable = parts[3].starts_with("grant-other:") ? f.other : f.own;
    bool matched = false;
    for (const auto& whole : servable) {
      if (status == 200) {
        matched = matched || body == whole;
      } else {
        const auto* range = gpuz::fuzz::find_header(answer.head.headers, "content-range");
        if (!range) std::abort();
        unsigned long long first = 0, last = 0, total = 0;
        if (std::sscanf(range->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3) std::abort();
        if (total == whole.size() && last < total && first <= last && body.size() == last - first + 1)
          matched = matched || body == whole.substr(first, body.size());
      }
    }
    if (!matched) std::abort();
    if (must) {
      GPUZ_FUZZ_CHECK(body == must->body);
      if (status == 206) {
        const auto* range = gpuz::fuzz::find_header(answer.head.headers, "content-range");
        GPUZ_FUZZ_CHECK(range && *range == must->content_range);
      }
    }
  }
  // The transfer session ends with its response.
  if (f.ctx->sessions->active() != 0) std::abort();
  return 0;
}
