/*
 * Checks the gateway's registry endpoints in process, with neither containerd nor skopeo involved.
 * Plain table tests cover the parsers for repository names, routes, digests, credentials and media
 * types. The request tests then share a fixture that joins a scripted image store, a clock moved
 * by hand and a settable pressure value in one GatewayContext, and call serve_registry_v2 directly
 * or, in the last test, through the router. The store logs lookups and counts pieces, so a test
 * can also prove what was not read; logs and counters build up within a test and are cleared
 * before a fresh count.
 */
#include "gateway/registry_v2.hpp"

#include "base/clock.hpp"
#include "base/text/base64.hpp"
#include "gateway/router.hpp"
#include "support/co_test.hpp"
#include "support/standins/file_peer.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include <openssl/evp.h>

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
// Used both as the context's data token and as the key that signs the grants, so a grant verifies
// until a test stores another token.
constexpr const char* kRegistrySecret = "data-secret";
constexpr const char* kRegistryNode = "node-gw";
constexpr const char* kPeer = "peer-1";
// The store is keyed by these strings and nothing here hashes the content, so the bytes stored
// under a digest do not have to match it.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a
// terminating zero, hence the extra byte. For the 10 bytes of "registry:g" the buffer is 17 long,
// and the returned length of 16 cuts the zero off.
std::string base64_of(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(LanRepository, DecodesOnlyEvenHexOfUtf8Text) {
  struct Row {
    std::string name;
    std::optional<std::string> expected;
  };
  // Together with the next line this fixes the length limit: 510 digits decode to 255 bytes and
  // pass, 512 digits would be 256 bytes and are refused.
  const std::string ok510 = std::string(510, '6');  // 255 times "f"
  const std::string over = std::string(512, '6');
  // Hex digits are taken in either case, while the "gpuz/" prefix has to match exactly. Odd
  // length, an empty rest and bytes that do not form UTF-8 give no name at all, not a shortened
  // one.
  const std::vector<Row> rows = {
      {"gpuz/6162", "ab"},
      {"gpuz/4A4b", "JK"},
      {"gpuz/" + hex_of("docker.io/acc/busy"), "docker.io/acc/busy"},
      {"gpuz/c3a9", "\xc3\xa9"},
      {"gpuz/" + ok510, std::string(255, 'f')},
      {"gpuz/" + over, std::nullopt},
      {"gpuz/616", std::nullopt},
      {"gpuz/", std::nullopt},
      {"gpuz/zz", std::nullopt},
      {"gpuz/ff", std::nullopt},     // not UTF-8
      {"gpuz/c3", std::nullopt},     // a cut sequence
      {"gpuz/6g", std::nullopt},
      {"6162", std::nullopt},
      {"GPUZ/6162", std::nullopt},
      {"gpuz//6162", std::nullopt},
      {"gpuz/ 6162", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_lan_repository(row.name), row.expected) << row.name;
}

TEST(RegistryRoutes, PathsAndDigests) {
  using K = RegistryRoute::Kind;
  struct Row {
    std::string path;
    std::optional<K> kind;
    std::string name, reference;
  };
  // The split is at the last "/manifests/", so a name may contain that word itself:
  // "a/manifests/b/manifests/c" gives the name "a/manifests/b" and the reference "c". Manifests
  // are tried before blobs, so "a/manifests/b/blobs/c" is the manifest "b/blobs/c" of "a". The
  // parser does not judge references; "y" passes as a blob reference and is refused later, when
  // the request is served.
  const std::vector<Row> rows = {
      {"/v2/", K::VersionCheck, "", ""},
      {"/v2/gpuz/6162/manifests/latest", K::Manifest, "gpuz/6162", "latest"},
      {"/v2/a/manifests/b/manifests/c", K::Manifest, "a/manifests/b", "c"},
      {"/v2/a/blobs/x/manifests/t", K::Manifest, "a/blobs/x", "t"},
      {"/v2/a/manifests/b/blobs/c", K::Manifest, "a", "b/blobs/c"},
      {"/v2/a/manifests/", std::nullopt, "", ""},  // a manifest route that fails is not tried as a blob
      {"/v2/manifests/x", std::nullopt, "", ""},
      {"/v2/a/blobs/" + kDigestA, K::Blob, "a", kDigestA},
      {"/v2/a/blobs/x/blobs/y", K::Blob, "a/blobs/x", "y"},
      {"/v2/a/blobs/", std::nullopt, "", ""},
      {"/v2/_catalog", std::nullopt, "", ""},
      {"/v2/gpuz/6162/tags/list", std::nullopt, "", ""},
      {"/v2", std::nullopt, "", ""},
      {"/v2//", std::nullopt, "", ""},
  };
  for (const auto& row : rows) {
    auto r = parse_registry_route(row.path);
    // Fatal, because the lines below read the route and the expected kind, which exist only when
    // both sides agree.
    ASSERT_EQ(r.has_value(), row.kind.has_value()) << row.path;
    if (!r) continue;
    EXPECT_EQ(r->kind, *row.kind) << row.path;
    EXPECT_EQ(r->name, row.name) << row.path;
    EXPECT_EQ(r->reference, row.reference) << row.path;
  }

  EXPECT_TRUE(is_registry_digest(kDigestA));
  EXPECT_TRUE(is_registry_digest("sha256:" + std::string(64, 'F')));
  // Covers each hex digit in both cases: 22 characters written out and 42 zeros make the required
  // 64.
  EXPECT_TRUE(is_registry_digest("sha256:0123456789abcdefABCDEF" + std::string(42, '0')));
  // The 71 letters have the length of a valid digest, 7 for the prefix and 64 for the digits, so
  // the length alone is not enough.
  for (const std::string& bad : {"sha256:" + std::string(63, 'a'), "sha256:" + std::string(65, 'a'),
                                "sha256:" + std::string(63, 'a') + "g", "SHA256:" + std::string(64, 'a'),
                                "sha512:" + std::string(64, 'a'), std::string(71, 'a'), std::string()})
    EXPECT_FALSE(is_registry_digest(bad)) << bad;
}

TEST(RegistryCredentials, OnlyBasicRegistryWithAGrant) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::string> grant;
  };
  // The scheme has to be "Basic" in this case with exactly one space after it, and the user name
  // exactly "registry". The base64 must be in its one canonical form, so missing padding or stray
  // low bits are refused. An empty grant counts as none.
  const std::vector<Row> rows = {
      {"Basic " + base64_of("registry:g.sig"), "g.sig"},
      {"Basic " + base64_of("registry:a:b"), "a:b"},  // split at the first colon
      {"Basic " + base64_of("registry:\xc3\xa9"), "\xc3\xa9"},
      {std::nullopt, std::nullopt},
      {"basic " + base64_of("registry:g"), std::nullopt},
      {"BASIC " + base64_of("registry:g"), std::nullopt},
      {"Basic  " + base64_of("registry:g"), std::nullopt},
      {"Basic\t" + base64_of("registry:g"), std::nullopt},
      {"Basic " + base64_of("registry:g") + " ", std::nullopt},
      {"Basic " + base64_of("registry:"), std::nullopt},
      {"Basic " + base64_of("Registry:g"), std::nullopt},
      {"Basic " + base64_of("registry"), std::nullopt},
      {"Basic " + base64_of("registry :g"), std::nullopt},
      {"Basic " + base64_of("registry:\xff"), std::nullopt},  // not UTF-8
      {"Basic cmVnaXN0cnk6Zw", std::nullopt},                  // no padding
      {"Basic cmVnaXN0cnk6Zx==", std::nullopt},                // spare bits set
      {"Basic cmVnaXN0cnk6Z-==", std::nullopt},                // URL-safe alphabet
      {"Basic ", std::nullopt},
      {"Bearer " + base64_of("registry:g"), std::nullopt},
      {"Basic " + base64_of("registry:g") + "\x01", std::nullopt},
  };
  for (const auto& row : rows) {
    net::ServerRequest r;
    r.method = "GET";
    r.target = "/v2/";
    // A row without a value sends no header at all, which differs from sending an empty one.
    if (row.value) r.headers.emplace_back("Authorization", *row.value);
    EXPECT_EQ(registry_grant_text(r), row.grant) << (row.value ? *row.value : "(none)");
  }
  // Only the first "authorization" header counts.
  net::ServerRequest two;
  // The names differ in case but count as the same header, so the Bearer value is taken and the
  // valid Basic one after it is ignored.
  two.headers = {{"authorization", "Bearer x"}, {"Authorization", "Basic " + base64_of("registry:g")}};
  EXPECT_EQ(registry_grant_text(two), std::nullopt);
}

TEST(ManifestMediaType, DeclaredTextElseTheOciDefault) {
  const std::string def(kDefaultManifestMediaType);
  struct Row {
    std::string manifest;
    std::string expected;
  };
  // An empty string is still a declared text and is returned as it is; the default covers a
  // missing field, a value that is not a string, a document that is not an object and text that
  // does not parse. Only the top level counts, so the type inside "config" is ignored.
  const std::vector<Row> rows = {
      {R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})",
       "application/vnd.docker.distribution.manifest.v2+json"},
      {R"({"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})",
       "application/vnd.oci.image.index.v1+json"},
      {R"({"mediaType":""})", ""},
      {R"({"schemaVersion":2})", def},
      {R"({"mediaType":7})", def},
      {R"({"mediaType":null})", def},
      {R"(["mediaType","x"])", def},
      {R"("text")", def},
      {"not json", def},
      {"", def},
      {R"({"config":{"mediaType":"inner"}})", def},
  };
  for (const auto& row : rows) EXPECT_EQ(manifest_media_type(row.manifest), row.expected) << row.manifest;
}

// ---- requests against a scripted image store

struct FakeStore {
  // Held while a call is logged and while a piece is cut. The tests read and change the fields
  // without it, which works because they do so between requests, after block_on has returned.
  std::mutex m;
  bool enabled = true;
  std::map<std::string, std::string> tags;      // image name -> target digest
  std::map<std::string, std::string> contents;  // digest -> bytes
  std::map<std::string, std::int64_t> sizes;    // a blob size other than its length
  std::optional<std::size_t> fail_after;        // a status after this many pieces
  // The tests' numbers rest on this size: a manifest of 4 MiB is four pieces, and a paced piece
  // takes one second at 1 MiB/s.
  std::size_t piece_size = 1048576;
  // One entry per lookup, in order, as "image NAME", "read DIGEST" or "blob DIGEST". Reading
  // pieces adds nothing here.
  std::vector<std::string> calls;
  // Counts data pieces across all streams; an end or a failure is not counted.
  std::size_t pieces_read = 0;

  void call(std::string c) {
    std::lock_guard lk(m);
    calls.push_back(std::move(c));
  }

  StorePieces pieces(const std::string& digest) {
    // Position and count live on the heap, so copies of the returned function go on from the same
    // place, while each new call of pieces starts at the beginning. The function also keeps a
    // pointer to this store, which has to outlive it.
    auto offset = std::make_shared<std::size_t>(0);
    auto count = std::make_shared<std::size_t>(0);
    return [this, digest, offset, count]() -> awaitable<StorePiece> {
      // Nothing is awaited while the lock is held, so the coroutine does not suspend with it.
      std::lock_guard lk(m);
      const std::string& bytes = contents.at(digest);
      // Tested before the end of the content and counted per stream: with fail_after at 2, each
      // stream gives two pieces and then a status.
      if (fail_after && *count >= *fail_after) co_return StorePiece{StorePiece::Kind::Status, {}, "DATA_LOSS: gone"};
      if (*offset >= bytes.size()) co_return StorePiece{StorePiece::Kind::End, {}, {}};
      // substr stops at the end of the string, so the last piece may be short: 3 MiB and 4 bytes
      // come as three full pieces and one of 4 bytes.
      auto piece = bytes.substr(*offset, piece_size);
      *offset += piece.size();
      ++*count;
      ++pieces_read;
      co_return StorePiece{StorePiece::Kind::Data, std::move(piece), {}};
    };
  }

  std::shared_ptr<const RegistryStore> store() {
    auto s = std::make_shared<RegistryStore>();
    // Asked anew on each call and not copied, so a test can flip the switch after the context is
    // built.
    s->enabled = [this] { return enabled; };
    s->image_target = [this](std::string name) -> awaitable<std::optional<std::string>> {
      call("image " + name);
      auto it = tags.find(name);
      // An unknown name gives no value, whereas a tag stored with an empty target gives an empty
      // string. The service has to answer 404 to both.
      if (it == tags.end()) co_return std::nullopt;
      co_return it->second;
    };
    s->read_content = [this](std::string digest) -> awaitable<std::optional<StorePieces>> {
      call("read " + digest);
      if (!contents.contains(digest)) co_return std::nullopt;
      co_return pieces(digest);
    };
    s->open_blob = [this](std::string digest) -> awaitable<std::optional<StoreBlob>> {
      call("blob " + digest);
      if (!contents.contains(digest)) co_return std::nullopt;
      // The announced size can be set apart from the real length, which is how a test produces a
      // negative one.
      const auto size = sizes.contains(digest) ? sizes.at(digest) : static_cast<std::int64_t>(contents.at(digest).size());
      co_return StoreBlob{size, pieces(digest)};
    };
    return s;
  }
};

// A clock that only moves when a paced piece sleeps until its time.
struct RegistryClock {
  std::mutex m;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Clock::time_point> sleeps;
  traffic::PacerClock clock() {
    return traffic::PacerClock{[this] {
                                 std::lock_guard lk(m);
                                 return now;
                               },
                               [this](Clock::time_point t) -> awaitable<void> {
                                 std::lock_guard lk(m);
                                 // Records the absolute time asked for, not a duration, so the
                                 // tests subtract the time at which they started reading.
                                 sleeps.push_back(t);
                                 // The maximum keeps time from running backwards when the
                                 // requested time has already passed. No real waiting takes place.
                                 now = std::max(now, t);
                                 co_return;
                               }};
  }
};

class RegistryApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Store, clock and pressure are reached through pointers to the fixture's members, so a test
    // changes behaviour by assigning to those members and need not rebuild the context.
    ctx_ = std::make_shared<GatewayContext>(GatewayContext{
        dir_.path / "manifest.json", std::make_shared<TextCell>(kRegistrySecret),
        std::make_shared<OptionalTextCell>(std::nullopt), std::make_shared<TextCell>(kRegistryNode),
        net::HttpClient(relay_client_options()), {}});
    ctx_->registry_store = store_.store();
    ctx_->pacing_slot = std::make_shared<PacingSlot>(clock_.clock());
    // An empty pressure_ means no limit from this side; a value is a rate in bytes per second.
    ctx_->allowance = [this]() -> awaitable<std::optional<std::uint64_t>> { co_return pressure_; };
    write_manifest(0);
  }

  // Replaces the manifest in place, so a cap written between two requests applies to the later
  // one; 0 means no cap. The cap holds for registry blobs although "enabled" is false here.
  void write_manifest(std::uint32_t mibps) {
    std::ofstream(dir_.path / "manifest.json", std::ios::trunc)
        << fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data",)"
                       R"("peerServe":{{"enabled":false,"aggregateMiBps":{}}}}})",
                       mibps);
  }

  // The defaults give a grant that is accepted; a test varies one argument to get a single reason
  // for refusal. A negative lifetime makes it expired already, as -1000 does by one second.
  static std::string grant(const std::string& dest = kPeer, const std::string& kind = "registry",
                           std::int64_t expires_in_ms = 3'600'000) {
    nlohmann::json g = {{"sourceNodeId", kRegistryNode}, {"destNodeId", dest}, {"kind", kind}};
    g["expiresAt"] = static_cast<std::int64_t>(epoch_millis_now()) + expires_in_ms;
    return test::python_data_token(kRegistrySecret, g.dump());
  }
  static std::string basic(const std::string& grant_text) { return "Basic " + base64_of("registry:" + grant_text); }

  net::ServerRequest request(std::string method, std::string target, std::optional<std::string> auth) {
    net::ServerRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (auth) r.headers.emplace_back("Authorization", *auth);
    return r;
  }

  // The peer is the node id taken from the client certificate, and an empty one stands for a
  // connection without a certificate.
  Result<GatewayResponse, GatewayError> serve(const net::ServerRequest& r, std::optional<std::string> peer = kPeer) {
    return block_on(serve_registry_v2(r, ctx_, std::move(peer)));
  }
  // The status the refusal or answer is given with.
  unsigned status_of(const Result<GatewayResponse, GatewayError>& r) {
    if (r) return r->status;
    return gateway_error_response(r.error()).status;
  }
  std::string get(const std::string& target) {
    auto r = serve(request("GET", target, basic(good_)));
    return r ? r->body : "(refused)";
  }
  // Reads until the body reports its end, given as an empty piece holder, or an error. What
  // arrived before an error is still returned, and the flag is what tells a broken body from a
  // complete one.
  static std::string read_sized(GatewayResponse& r, bool* failed = nullptr) {
    std::string out;
    for (;;) {
      auto piece = block_on(r.sized_body());
      if (!piece) {
        if (failed) *failed = true;
        return out;
      }
      if (!*piece) return out;
      out += **piece;
    }
  }

  test::TempDir dir_;
  // The store and the clock are declared before ctx_, which holds functions pointing at them, so
  // the context's own reference is released first.
  FakeStore store_;
  RegistryClock clock_;
  std::optional<std::uint64_t> pressure_;
  std::shared_ptr<GatewayContext> ctx_;
  // Signed with the first data token and valid for an hour, so it stops working once a test
  // rotates the token.
  std::string good_ = grant();
};

TEST_F(RegistryApi, AdmissionInOrder) {
  const std::string stale = grant(kPeer, "registry", -1000);
  struct Row {
    std::string what;
    net::ServerRequest req;
    std::optional<std::string> peer;
    unsigned status;
  };
  // Most rows break one condition of an otherwise good request. The two 405 rows without
  // credentials show that the method is judged first, and the lower-case "get" that method names
  // are compared exactly. The 404 rows carry a good grant, so the path alone decides them.
  const std::vector<Row> rows = {
      {"version check", request("GET", "/v2/", basic(good_)), kPeer, 200},
      {"HEAD version check", request("HEAD", "/v2/", basic(good_)), kPeer, 200},
      {"with a query", request("GET", "/v2/?x=1", basic(good_)), kPeer, 200},
      {"PUT without credentials", request("PUT", "/v2/", std::nullopt), kPeer, 405},
      {"POST an upload", request("POST", "/v2/gpuz/6162/blobs/uploads/", std::nullopt), std::nullopt, 405},
      {"lower-case get", request("get", "/v2/", basic(good_)), kPeer, 405},
      {"no credentials", request("GET", "/v2/", std::nullopt), kPeer, 401},
      {"empty grant", request("GET", "/v2/", basic("")), kPeer, 401},
      {"not a grant", request("GET", "/v2/", basic("abc")), kPeer, 401},
      {"expired grant", request("GET", "/v2/", basic(stale)), kPeer, 401},
      {"models grant", request("GET", "/v2/", basic(grant(kPeer, "models"))), kPeer, 401},
      {"grant of another node", request("GET", "/v2/", basic(grant("peer-2"))), kPeer, 401},
      {"no client certificate", request("GET", "/v2/", basic(good_)), std::nullopt, 401},
      {"peer id differs in case", request("GET", "/v2/", basic(good_)), std::string("PEER-1"), 401},
      {"catalog", request("GET", "/v2/_catalog", basic(good_)), kPeer, 404},
      {"tag list", request("GET", "/v2/gpuz/6162/tags/list", basic(good_)), kPeer, 404},
      {"bad name", request("GET", "/v2/gpuz/616/manifests/latest", basic(good_)), kPeer, 404},
  };
  for (const auto& row : rows) {
    auto r = serve(row.req, row.peer);
    EXPECT_EQ(status_of(r), row.status) << row.what;
    // These rows are all refusals, so r.error() may be read. A client needs the challenge header
    // to know that it should send credentials, and it has to be there whatever the reason for the
    // 401.
    if (row.status == 401) {
      auto e = gateway_error_response(r.error());
      ASSERT_EQ(e.headers.size(), 2u) << row.what;
      EXPECT_EQ(e.headers[1], (std::pair<std::string, std::string>{"www-authenticate", "Basic realm=\"gpuz\""}));
    }
  }
  auto version = serve(request("GET", "/v2/", basic(good_)));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->headers, (net::HeaderList{{"docker-distribution-api-version", "registry/2.0"}}));
  EXPECT_EQ(version->body, "");

  // Switched off: 404 before anything else, also for what would be 405 or 401.
  store_.enabled = false;
  for (const char* method : {"GET", "PUT"}) EXPECT_EQ(status_of(serve(request(method, "/v2/", std::nullopt))), 404u);
  EXPECT_EQ(status_of(serve(request("GET", "/v2/", basic(good_)))), 404u);
  // A rotated data token no longer accepts grants signed with the old one.
  store_.enabled = true;
  // Stored into the cell the context already holds, so the next request sees it without a restart.
  ctx_->data_token->store("rotated");
  EXPECT_EQ(status_of(serve(request("GET", "/v2/", basic(good_)))), 401u);
  // Holds for the whole test: neither a refusal nor the version check may reach the image store.
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(RegistryApi, ManifestsByTagAndDigest) {
  const std::string docker_type = "application/vnd.docker.distribution.manifest.v2+json";
  const std::string manifest = R"({"schemaVersion":2,"mediaType":")" + docker_type + R"(","layers":[]})";
  // Upper-case digits are valid in a digest. The store's keys are case-sensitive, so the lookup
  // succeeds only if the digest is passed on unchanged.
  const std::string upper = "sha256:" + std::string(64, 'C');
  store_.tags["ab:latest"] = kDigestA;
  store_.tags["docker.io/acc/busy:1"] = kDigestB;
  store_.tags["ab:sha512:x"] = kDigestB;
  // A tag whose image record has no target digest.
  store_.tags["ab:notarget"] = "";
  store_.contents[kDigestA] = manifest;
  store_.contents[kDigestB] = R"({"schemaVersion":2,"mediaType":3})";
  store_.contents[upper] = "not json";

  auto by_tag = serve(request("GET", "/v2/gpuz/6162/manifests/latest", basic(good_)));
  ASSERT_TRUE(by_tag);
  EXPECT_EQ(by_tag->status, 200u);
  EXPECT_EQ(by_tag->headers, (net::HeaderList{{"content-type", docker_type},
                                              {"content-length", std::to_string(manifest.size())},
                                              {"docker-content-digest", kDigestA}}));
  EXPECT_EQ(by_tag->body, manifest);
  EXPECT_FALSE(by_tag->sized_body);
  // The tag is resolved to a digest first and the content is read by that digest. The image name
  // is the decoded repository, a colon and the tag: "6162" and "latest" give "ab:latest".
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"image ab:latest", "read " + kDigestA}));

  // HEAD: the same head, the manifest read whole, no body.
  store_.calls.clear();
  auto head = serve(request("HEAD", "/v2/gpuz/6162/manifests/latest", basic(good_)));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers, by_tag->headers);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"image ab:latest", "read " + kDigestA}));

  // By digest: no image lookup; the digest goes on as written, upper case too.
  store_.calls.clear();
  auto by_digest = serve(request("GET", "/v2/gpuz/" + hex_of("docker.io/acc/busy") + "/manifests/" + upper,
                                 basic(good_)));
  ASSERT_TRUE(by_digest);
  // The content here is not JSON and is served all the same, under the default type.
  EXPECT_EQ(by_digest->headers[0].second, kDefaultManifestMediaType);
  EXPECT_EQ(by_digest->headers[2].second, upper);
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"read " + upper}));

  EXPECT_EQ(get("/v2/gpuz/" + hex_of("docker.io/acc/busy") + "/manifests/1"), store_.contents[kDigestB]);
  // Another algorithm's name is a tag like any other.
  auto other = serve(request("GET", "/v2/gpuz/6162/manifests/sha512:x", basic(good_)));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->headers[0].second, kDefaultManifestMediaType);

  store_.calls.clear();
  // Five ways to a 404 that stop at different depths. 63 digits after "sha256:" is neither a
  // digest nor looked up as a tag, so it leaves no entry in the log. An unknown tag and one
  // without a target end after the image lookup. A well-formed digest that is not stored gets as
  // far as the read; it is 70 characters of kDigestB and a "c". The name 6163 decodes to "ac",
  // which has no such tag.
  for (const std::string& target : std::vector<std::string>{"/v2/gpuz/6162/manifests/sha256:" + std::string(63, 'a'),
                                   "/v2/gpuz/6162/manifests/missing", "/v2/gpuz/6162/manifests/notarget",
                                   "/v2/gpuz/6162/manifests/" + kDigestB.substr(0, 70) + "c",
                                   "/v2/gpuz/6163/manifests/latest"})
    EXPECT_EQ(status_of(serve(request("GET", target, basic(good_)))), 404u) << target;
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"image ab:missing", "image ab:notarget",
                                                    "read sha256:" + std::string(64, 'b').substr(0, 63) + "c",
                                                    "image ac:latest"}));
}

TEST_F(RegistryApi, ManifestSizeBoundAndFailedReads) {
  // 4 MiB in 1 MiB pieces is served; one byte more is not, and neither is a read
  // that fails midway.
  store_.tags["ab:exact"] = kDigestA;
  // One byte over the bound, while the tag above points at content exactly as large as allowed.
  store_.tags["ab:over"] = kDigestB;
  store_.contents[kDigestA] = std::string(kRegistryManifestLimit, 'x');
  store_.contents[kDigestB] = std::string(kRegistryManifestLimit + 1, 'x');
  auto exact = serve(request("GET", "/v2/gpuz/6162/manifests/exact", basic(good_)));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), kRegistryManifestLimit);
  EXPECT_EQ(exact->headers[1].second, "4194304");
  EXPECT_EQ(status_of(serve(request("GET", "/v2/gpuz/6162/manifests/over", basic(good_)))), 404u);
  // HEAD is refused as well, because it reads the manifest in full just as GET does.
  EXPECT_EQ(status_of(serve(request("HEAD", "/v2/gpuz/6162/manifests/over", basic(good_)))), 404u);
  // The pieces past the bound are never asked for.
  store_.pieces_read = 0;
  (void)serve(request("GET", "/v2/gpuz/6162/manifests/over", basic(good_)));
  // The content is four full pieces and a fifth of a single byte. After the fourth the total
  // equals the bound, which is still allowed, so the fifth has to be read before the manifest can
  // be refused.
  EXPECT_EQ(store_.pieces_read, 5u);

  // Two of the four pieces arrive and then a status. The manifest is collected before an answer is
  // given, so the client gets a plain 404 and no partial body.
  store_.fail_after = 2;
  EXPECT_EQ(status_of(serve(request("GET", "/v2/gpuz/6162/manifests/exact", basic(good_)))), 404u);
  store_.fail_after.reset();

  // A stored media type or digest that cannot be a header value is not served.
  store_.tags["ab:crlf"] = kDigestA;
  // In the raw literal the backslashes stay in the JSON text, and the JSON parser turns them into
  // a real line break. Sent as a content type, it would start a header line of its own.
  store_.contents[kDigestA] = R"({"mediaType":"a\r\nx-injected: 1"})";
  EXPECT_EQ(status_of(serve(request("GET", "/v2/gpuz/6162/manifests/crlf", basic(good_)))), 404u);
  // Here the line break is in the tag's target, which would become the docker-content-digest
  // header. The content exists, so the 404 does not come from a failed lookup.
  store_.tags["ab:baddigest"] = "sha256:a\r\nx: 1";
  store_.contents["sha256:a\r\nx: 1"] = "{}";
  EXPECT_EQ(status_of(serve(request("GET", "/v2/gpuz/6162/manifests/baddigest", basic(good_)))), 404u);
}

TEST_F(RegistryApi, BlobsByDigestPacedAndCutShortOnAFailure) {
  // 3145732 bytes, read as three pieces of 1 MiB and a last one of 4 bytes.
  const std::string blob = std::string(3 * 1048576, 'l') + "tail";
  store_.contents[kDigestA] = blob;
  store_.contents[kDigestB] = "x";
  store_.sizes[kDigestB] = -5;

  // Under any name that decodes, the blob is served by its digest.
  auto got = serve(request("GET", "/v2/gpuz/" + hex_of("unrelated/name") + "/blobs/" + kDigestA, basic(good_)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->headers, (net::HeaderList{{"content-length", std::to_string(blob.size())},
                                           {"content-type", "application/octet-stream"},
                                           {"docker-content-digest", kDigestA}}));
  // The length is also kept apart from the headers, for the connection that streams the body.
  EXPECT_EQ(got->sized_length, blob.size());
  ASSERT_TRUE(got->sized_body);
  EXPECT_EQ(read_sized(*got), blob);
  EXPECT_TRUE(clock_.sleeps.empty());  // neither a cap nor pressure: nothing waits

  // HEAD: the head from the size alone; nothing read.
  store_.pieces_read = 0;
  auto head = serve(request("HEAD", "/v2/gpuz/6162/blobs/" + kDigestA, basic(good_)));
  ASSERT_TRUE(head);
  // The same headers as the GET, content-length included, although there is no body to send.
  EXPECT_EQ(head->headers, got->headers);
  EXPECT_FALSE(head->sized_body);
  EXPECT_EQ(store_.pieces_read, 0u);

  // A negative size is announced as 0.
  auto negative = serve(request("HEAD", "/v2/gpuz/6162/blobs/" + kDigestB, basic(good_)));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->headers[0].second, "0");

  // The manifest's cap spaces the pieces of every blob body of the gateway together:
  // at 1 MiB/s each 1 MiB piece leaves one second after the one before.
  write_manifest(1);
  auto paced = serve(request("GET", "/v2/gpuz/6162/blobs/" + kDigestA, basic(good_)));
  ASSERT_TRUE(paced);
  // Taken after the request and before the first read, because the waiting happens while the body
  // is read.
  const auto start = clock_.now;
  EXPECT_EQ(read_sized(*paced), blob);
  // One wait for each piece, the 4-byte tail included. A piece waits for the time its own length
  // takes, so even the first leaves a second after the start; the loop below checks the three full
  // pieces.
  ASSERT_EQ(clock_.sleeps.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clock_.sleeps[i] - start, std::chrono::seconds(i + 1));
  // Inference pressure lowers the rate below the cap.
  write_manifest(0);
  // With no cap in the manifest the pressure alone sets the rate: 1 MiB at 2 MiB/s takes 500 ms.
  pressure_ = 2 * 1048576;
  clock_.sleeps.clear();
  auto pressed = serve(request("GET", "/v2/gpuz/6162/blobs/" + kDigestA, basic(good_)));
  ASSERT_TRUE(pressed);
  // The clock has moved on during the paced read, so a new starting point is needed.
  const auto pressed_start = clock_.now;
  EXPECT_EQ(read_sized(*pressed), blob);
  ASSERT_FALSE(clock_.sleeps.empty());
  EXPECT_EQ(clock_.sleeps[0] - pressed_start, std::chrono::milliseconds(500));
  pressure_.reset();

  // A status midway fails the body after what was already sent.
  store_.fail_after = 1;
  auto failing = serve(request("GET", "/v2/gpuz/6162/blobs/" + kDigestA, basic(good_)));
  ASSERT_TRUE(failing);
  bool failed = false;
  EXPECT_EQ(read_sized(*failing, &failed).size(), 1048576u);
  EXPECT_TRUE(failed);
  store_.fail_after.reset();

  // The first digest is well formed but not stored, the next two are not digests, since blobs have
  // no tags, and the last names stored content under a repository that does not decode.
  for (const std::string& target : std::vector<std::string>{"/v2/gpuz/6162/blobs/sha256:" + std::string(64, 'f'),
                                   "/v2/gpuz/6162/blobs/sha256:abc", "/v2/gpuz/6162/blobs/latest",
                                   "/v2/gpuz/zz/blobs/" + kDigestA})
    EXPECT_EQ(status_of(serve(request("GET", target, basic(good_)))), 404u) << target;
}

TEST_F(RegistryApi, TheRouterHandsOverEveryV2Path) {
  store_.contents[kDigestA] = "blob";
  int body_reads = 0;
  // Stands in for reading a request body and counts its calls, so the test can show that none of
  // these requests asks for one.
  RequestBodyReader reader = [&body_reads](std::uint64_t, net::BodyHoldCheck) -> awaitable<Result<std::string, net::BodyReadError>> {
    ++body_reads;
    co_return std::string();
  };
  // Unlike serve, the router returns a finished response in all cases, so refusals are compared by
  // status and body.
  auto route = [&](const net::ServerRequest& r) { return block_on(route_gateway_request(r, reader, ctx_, kPeer)); };
  const auto version = request("GET", "/v2/", basic(good_));
  auto answered = route(version);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.headers, (net::HeaderList{{"docker-distribution-api-version", "registry/2.0"}}));
  // The registry's own refusals, with no data token asked for.
  const auto put = request("PUT", "/v2/x", std::nullopt);
  EXPECT_EQ(route(put).status, 405u);
  const auto anonymous = request("GET", "/v2/", std::nullopt);
  auto challenged = route(anonymous);
  EXPECT_EQ(challenged.status, 401u);
  // This text tells the registry's 401 from the data token's 401 further down, which has the same
  // status.
  EXPECT_NE(challenged.body.find("registry authentication required"), std::string::npos);
  // "/v2" is not a registry path: the engine relay's token check answers it.
  const auto bare = request("GET", "/v2", basic(good_));
  auto relayed = route(bare);
  EXPECT_EQ(relayed.status, 401u);
  EXPECT_NE(relayed.body.find("missing or invalid data token"), std::string::npos);
  // A blob comes back as a body of announced length for the connection to stream.
  const auto blob = request("GET", "/v2/gpuz/6162/blobs/" + kDigestA, basic(good_));
  auto streamed = route(blob);
  EXPECT_EQ(streamed.status, 200u);
  // The length of "blob", announced before anything is read.
  EXPECT_EQ(streamed.sized_length, 4u);
  ASSERT_TRUE(streamed.sized_body);
  EXPECT_EQ(read_sized(streamed), "blob");
  // Covers all five requests above, the refused PUT and the one left to the engine relay among
  // them.
  EXPECT_EQ(body_reads, 0);
}

}  // namespace
}  // namespace gpuz::gateway
