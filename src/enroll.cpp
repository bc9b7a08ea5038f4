#include "enroll.hpp"

#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "base/text/userinfo.hpp"
#include "base/json_record.hpp"
#include "config.hpp"
#include "discovery/controller_endpoint.hpp"
#include "tls.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace gpuz {

namespace {

// The placeholder subject of every request: the controller names the node.
constexpr const char* kCsrCommonName = "gpu-zorvane-worker";

std::string openssl_error_or(std::string_view fallback) {
  auto e = net::take_openssl_errors();
  return e.empty() ? std::string(fallback) : e;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The hash a request signature uses for this key; nullptr (Ed25519) means none.
Result<const EVP_MD*, std::string> digest_for(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return EVP_sha256();
    case EVP_PKEY_ED25519: return static_cast<const EVP_MD*>(nullptr);
    case EVP_PKEY_EC:
      switch (EVP_PKEY_get_bits(key)) {
        case 256: return EVP_sha256();
        case 384: return EVP_sha384();
        case 521: return EVP_sha512();
        default: return Err{std::string("unsupported elliptic curve")};
      }
    default: return Err{std::string("unsupported key type")};
  }
}

bool supported_pkcs8_key(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_RSA) return true;
  if (id != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  std::string_view g(group, len);
  return g == "prime256v1" || g == "secp384r1" || g == "secp521r1";
}

// The first "-----BEGIN x-----" ... "-----END x-----" block, whatever its label.
Result<std::string, std::string> first_pem_block_der(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  auto b = pem.find(kBegin);
  if (b == std::string_view::npos) return Err{std::string("no PEM block found")};
  auto label_start = b + kBegin.size();
  auto label_end = pem.find("-----", label_start);
  if (label_end == std::string_view::npos) return Err{std::string("malformed PEM begin line")};
  std::string label(pem.substr(label_start, label_end - label_start));
  std::string end_marker = "-----END " + label + "-----";
  auto body_start = label_end + 5;
  auto e = pem.find(end_marker, body_start);
  if (e == std::string_view::npos) return Err{fmt::format("no end line for PEM block {}", label)};
  // The body is decoded by the same rules as every other PEM block.
  auto der = decode_pem_body(pem.substr(body_start, e - body_start));
  if (!der) return Err{fmt::format("PEM block {} is not valid base64", label)};
  return std::move(*der);
}

}  // namespace

WorkerResult<void> validate_controller_url(std::string_view address) {
  std::string_view rest = controller_address_rest(address);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Err{WorkerError::config(
        fmt::format("controller URL {} carries a query/fragment \u2014 expected authority only (scheme://host:port; "
                    "the worker adds /ws/worker itself)",
                    hide_userinfo(address)))};
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  auto path = rest.substr(slash + 1);
  if (path.empty() || path == "ws/worker") return {};
  return Err{WorkerError::config(
      fmt::format("controller URL {} carries a path (/{}) \u2014 expected authority only (scheme://host:port; the "
                  "worker adds /ws/worker itself)",
                  hide_userinfo(address), path))};
}

WorkerResult<EnrollmentToken> parse_enrollment_token(std::string_view text) {
  if (text.substr(0, kEnrollTokenPrefix.size()) != kEnrollTokenPrefix) {
    return Err{WorkerError::token_malformed(fmt::format("missing {} prefix", kEnrollTokenPrefix))};
  }
  auto rest = text.substr(kEnrollTokenPrefix.size());
  if (rest.size() != 87) return Err{WorkerError::token_malformed("wrong length")};
  if (rest[43] != '_') return Err{WorkerError::token_malformed("missing separator")};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i != 43 && !is_base64url_char(rest[i])) return Err{WorkerError::token_malformed("non-base64url content")};
  }
  return EnrollmentToken{std::string(rest.substr(0, 43)), std::string(rest.substr(44))};
}

WorkerResult<std::string> build_csr(EVP_PKEY* key) {
  ERR_clear_error();
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return Err{WorkerError::cert_gen(fmt::format("csr params: {}", openssl_error_or("cannot create request")))};
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCsrCommonName),
                                 -1, -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return Err{WorkerError::cert_gen(fmt::format("csr params: {}", openssl_error_or("cannot set subject or key")))};
  }
  auto md = digest_for(key);
  if (!md) return Err{WorkerError::cert_gen(fmt::format("csr params: {}", md.error()))};
  if (X509_REQ_sign(req.get(), key, *md) <= 0) {
    return Err{WorkerError::cert_gen(fmt::format("csr sign: {}", openssl_error_or("signing failed")))};
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return Err{WorkerError::cert_gen(fmt::format("csr sign: {}", openssl_error_or("cannot encode request")))};
  }
  return bio_text(bio.get());
}

WorkerResult<KeyAndCsr> generate_key_and_csr() {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  if (!key) return Err{WorkerError::cert_gen(fmt::format("keypair: {}", openssl_error_or("RSA key generation failed")))};
  auto csr = build_csr(key.get());
  if (!csr) return Err{std::move(csr).error()};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // PKCS#8, unencrypted: "-----BEGIN PRIVATE KEY-----".
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Err{WorkerError::cert_gen(fmt::format("keypair: {}", openssl_error_or("cannot encode key")))};
  }
  return KeyAndCsr{bio_text(bio.get()), std::move(csr).value()};
}

WorkerResult<std::string> csr_from_key_pem(std::string_view key_pem) {
  auto der = first_pem_block_der(key_pem);
  if (!der) return Err{WorkerError::cert_gen(fmt::format("load key: {}", der.error()))};
  ERR_clear_error();
  PkeyPtr key;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  if (PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()))) {
    key.reset(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (key && !supported_pkcs8_key(key.get())) {
      return Err{WorkerError::cert_gen("load key: unsupported key type (expected Ed25519, ECDSA P-256/P-384/P-521 "
                                       "or RSA)")};
    }
  } else {
    p = reinterpret_cast<const unsigned char*>(der->data());
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  }
  if (!key) {
    return Err{WorkerError::cert_gen(
        fmt::format("load key: {}", openssl_error_or("not a PKCS#8 or PKCS#1 private key")))};
  }
  return build_csr(key.get());
}

WorkerResult<net::HttpsClient> pinned_https_exchange(net::TlsContextPtr tls,
                                                     std::chrono::milliseconds request_timeout) {
  if (!tls) return Err{WorkerError::tls("builder error: no TLS configuration")};
  net::HttpsClientOptions opts;
  opts.tls = std::move(tls);
  opts.connect_timeout = kEnrollConnectTimeout;
  opts.request_timeout = request_timeout;
  opts.response_cap = kEnrollResponseCap;
  return net::HttpsClient(std::move(opts));
}

WorkerError describe_error_chain(const net::HttpsError& e) {
  using K = net::HttpsErrorKind;
  switch (e.kind) {
    case K::Timeout: return WorkerError::io(std::make_error_code(std::errc::timed_out), e.message);
    case K::TooLarge:
      return WorkerError::io(std::make_error_code(std::errc::bad_message), std::string(kEnrollTooLargeText));
    case K::InvalidRequest:
    case K::Tls: return WorkerError::tls(e.message);
    default: break;
  }
  if (e.message.find(kPinNotFoundText) != std::string::npos) return WorkerError::tls(e.message);
  if (e.kind == K::Os) return WorkerError::io(e.os_error, e.message);
  return WorkerError::websocket(e.message);
}

awaitable<WorkerResult<EnrollHttpAnswer>> post_enrollment_json(net::TlsContextPtr tls, std::string host,
                                                               std::uint16_t port, std::string path,
                                                               std::string body) {
  auto client = pinned_https_exchange(std::move(tls), kEnrollRequestTimeout);
  if (!client) co_return Err{std::move(client).error()};
  net::HttpsRequest req;
  req.method = "POST";
  req.host = std::move(host);
  req.port = port;
  req.target = std::move(path);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return Err{describe_error_chain(resp.error())};
  co_return EnrollHttpAnswer{resp->status, resp->body_text()};
}

Result<EnrollResponse, std::string> decode_enroll_response(std::string_view text) {
  auto response = json::read_text_unplaced(text, [](const json::Node& n) -> json::ReadResult<EnrollResponse> {
    static const json::RecordSpec spec{"struct EnrollResponse",
                                       {{"worker_id", json::Need::Required},
                                        {"org_id", json::Need::Required},
                                        {"role", json::Need::Required},
                                        {"certificate", json::Need::Required},
                                        {"ca", json::Need::Required},
                                        {"spki_pin", json::Need::Required},
                                        {"not_after", json::Need::Required}}};
    EnrollResponse r;
    auto read = json::read_string_fields(
        n, spec, {&r.worker_id, &r.org_id, &r.role, &r.certificate, &r.ca, &r.spki_pin, &r.not_after});
    if (!read) return Err{std::move(read).error()};
    return r;
  });
  if (!response) return Err{std::move(response).error().message};
  return std::move(response).value();
}

namespace {

namespace fs = std::filesystem;

// The path itself when it exists, else its nearest existing parent: where a write
// of it would first need permission.
fs::path nearest_existing(fs::path p) {
  if (p.empty()) return fs::path(".");
  for (;;) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found || !p.has_parent_path() ||
        p.parent_path() == p) {
      return p;
    }
    p = p.parent_path();
  }
}

// Whether this process may do `mode` on `p` with its effective ids; the error when not.
std::optional<std::error_code> denied(const fs::path& p, int mode) {
  if (::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0) return std::nullopt;
  return std::error_code(errno, std::generic_category());
}

// What the identity takes on its folder's file system: its four files, each staged
// beside the one it replaces, and the folder itself; a block each at least, and
// more than the files' few KiB.
constexpr std::uint64_t kIdentityRoomBytes = 16 * 1024;
constexpr std::uint64_t kIdentityRoomBlocks = 5;
constexpr std::uint64_t kIdentityRoomInodes = 5;

}  // namespace

WorkerError identity_write_error(const fs::path& dir, const WorkerError& cause, std::string_view after) {
  const std::string why = cause.kind() == WorkerError::Kind::Io ? cause.detail() : cause.message();
  std::string text = fmt::format("cannot write the node identity into {}: {}", dir.string(), why);
  if (!after.empty()) fmt::format_to(std::back_inserter(text), "; {}", after);
  return WorkerError::io(cause.os_error(), std::move(text));
}

WorkerResult<void> check_identity_room(const fs::path& identity_dir, std::string_view unsent) {
  const fs::path dir = identity_dir.empty() ? fs::path(".") : identity_dir;
  const fs::path at = nearest_existing(dir);
  struct statvfs sv {};
  // Nothing known: the writes themselves say what is wrong.
  if (::statvfs(at.c_str(), &sv) != 0) return {};
  const std::uint64_t block = sv.f_frsize != 0 ? sv.f_frsize : (sv.f_bsize != 0 ? sv.f_bsize : 4096);
  const std::uint64_t need_blocks = std::max(kIdentityRoomBlocks, (kIdentityRoomBytes + block - 1) / block);
  const bool room = static_cast<std::uint64_t>(sv.f_bavail) >= need_blocks;
  // A file system that counts no inodes (f_files 0) has no such limit.
  const bool entries = sv.f_files == 0 || static_cast<std::uint64_t>(sv.f_favail) >= kIdentityRoomInodes;
  if (room && entries) return {};
  const std::string shortfall =
      room ? fmt::format("{} free file entries on its file system, {} needed", sv.f_favail, kIdentityRoomInodes)
           : fmt::format("{} bytes free on its file system, {} needed",
                         static_cast<std::uint64_t>(sv.f_bavail) * block, need_blocks * block);
  const auto ec = std::make_error_code(std::errc::no_space_on_device);
  return Err{identity_write_error(
      dir, WorkerError::io(ec),
      fmt::format("{} — free space there or set GPUZ_IDENTITY_DIR to a folder with room ({})", shortfall, unsent))};
}

WorkerResult<void> check_enrollment_writable(const NodePaths& paths) {
  const fs::path dir = paths.identity_dir.empty() ? fs::path(".") : paths.identity_dir;
  const fs::path machine_id = paths.machine_id_file;
  auto refuse = [&](const fs::path& at, std::error_code ec) -> WorkerResult<void> {
    std::string text = fmt::format("cannot write {}: {} — enroll writes the node identity into {} and the "
                                   "installation id {}",
                                   at.string(), ec.message(), dir.string(), machine_id.string());
    if (::geteuid() != 0) {
      text += "; it runs as root: sudo gpu-zorvane-worker enroll --controller wss://HOST:PORT --token-stdin";
    }
    return Err{WorkerError::io(ec, std::move(text))};
  };
  const fs::path dir_at = nearest_existing(dir);
  if (auto ec = denied(dir_at, W_OK | X_OK)) return refuse(dir_at, *ec);
  // A folder that would be refused when the identity is written is refused now,
  // while the token is still good.
  if (auto folder = check_identity_folder(dir); !folder) {
    return Err{identity_write_error(dir, folder.error(), kTokenNotSent)};
  }
  if (!machine_id.empty()) {
    std::error_code ec;
    if (fs::exists(machine_id, ec)) {
      if (auto e = denied(machine_id, R_OK)) return refuse(machine_id, *e);
    } else {
      const fs::path id_at = nearest_existing(machine_id.parent_path());
      if (auto e = denied(id_at, W_OK | X_OK)) return refuse(id_at, *e);
    }
  }
  return check_identity_room(dir, kTokenNotSent);
}

bool same_controller(std::string_view a, std::string_view b) {
  auto x = parse_controller_endpoint(a);
  auto y = parse_controller_endpoint(b);
  if (!x || !y) return trim(a) == trim(b);
  return ascii_iequals(x->host, y->host) && x->port == y->port;
}

awaitable<WorkerResult<void>> enroll_with_token(NodePaths paths, std::string address, std::string token) {
  auto parsed = parse_enrollment_token(token);
  if (!parsed) co_return Err{std::move(parsed).error()};
  const std::string ca_pin = parsed->ca_pin;
  auto ep = parse_controller_endpoint(address);
  if (!ep) co_return Err{std::move(ep).error()};
  // The token is spent by the exchange: a node that could not keep its identity is
  // refused before it, while the token is still good.
  auto check_room = [&paths] { return check_identity_room(paths.identity_dir, kTokenNotSent); };
  auto room = co_await blocking(std::move(check_room));
  if (!room) co_return Err{std::move(room).error()};

  auto installation_id = co_await blocking([&] { return load_or_create_machine_id(paths.machine_id_file); });
  if (!installation_id) co_return Err{std::move(installation_id).error()};
  // Key generation takes a noticeable moment of CPU; it stays off the scheduler.
  auto key_and_csr = co_await blocking([] { return generate_key_and_csr(); });
  if (!key_and_csr) co_return Err{std::move(key_and_csr).error()};
  auto tls = build_pinned_client_config(ca_pin, std::nullopt);
  if (!tls) co_return Err{std::move(tls).error()};

  nlohmann::ordered_json body;
  body["csr"] = key_and_csr->csr_pem;
  body["token"] = token;
  body["installation_id"] = *installation_id;
  std::string body_text;
  try {
    body_text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return Err{WorkerError::json(e.what())};
  }

  auto answer = co_await post_enrollment_json(std::move(tls).value(), ep->host, ep->port, "/enroll",
                                              std::move(body_text));
  if (!answer) co_return Err{std::move(answer).error()};
  if (answer->status != 200 && answer->status != 201) {
    co_return Err{WorkerError::enroll_http(answer->status, answer->body)};
  }
  auto response = decode_enroll_response(answer->body);
  if (!response) {
    co_return Err{WorkerError::identity_store(
        fmt::format("enroll response: {} \u2014 body={}", response.error(), answer->body))};
  }
  if (response->spki_pin != ca_pin) {
    co_return Err{WorkerError::pin_verification("controller returned a different CA than the enrollment pin")};
  }
  auto returned_pin = spki_pin_of_first_certificate(response->ca);
  if (!returned_pin || *returned_pin != ca_pin) {
    co_return Err{WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin")};
  }
  const std::string host = ep->host;
  const std::uint16_t port = ep->port;
  auto persist = [&] { return persist_identity(paths.identity_dir, host, port, key_and_csr->key_pem, *response); };
  auto persisted = co_await blocking(std::move(persist));
  if (!persisted) {
    co_return Err{identity_write_error(paths.identity_dir, persisted.error(),
                                       "the controller has used the enrollment token, which works once: ask for a new "
                                       "token, and enroll again once the folder can be written")};
  }
  co_return WorkerResult<void>{};
}

}  // namespace gpuz
