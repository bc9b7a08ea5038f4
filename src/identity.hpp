// The node identity store: the directory through which an enrolled node remembers
// who it is (key, client certificate, controller CA, "identity.json"), the
// credentials of the data gateway and the model-transfer listener, and the
// installation id.
//
// Every file of the identity directory is written through a temporary sibling
// that is synced before it is renamed, under one lock (an owner-only file inside
// the directory), so a crash, a concurrent reader or a second writer never sees a
// torn file or a mix of two enrollments' files. The directory is owner-only from
// the instant it is made; one of another account, or one other accounts can write
// into, is refused before anything secret goes in.
#pragma once

#include "base/sync.hpp"
#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {


inline constexpr const char* kKeyFile = "key.pem";
inline constexpr const char* kCertFile = "cert.pem";
inline constexpr const char* kCaFile = "ca.pem";
inline constexpr const char* kIdentityMetaFile = "identity.json";
inline constexpr const char* kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr const char* kDataGatewayCertFile = "data_gateway_cert.pem";
inline constexpr const char* kDataTokenFile = "data_token";
inline constexpr const char* kMetricsScrapeTokenFile = "metrics_scrape_token";
inline constexpr const char* kModelTransferTokenFile = "model_transfer_token";
// The writers' lock: an owner-only file inside the identity folder.
inline constexpr const char* kIdentityLockFile = ".lock";

// The most the node reads of one file of the identity folder. A key or a
// certificate chain in PEM is a few KiB; a file far past that is no identity file.
inline constexpr std::uint64_t kIdentityFileReadLimit = 1024 * 1024;

// The whole text of one file of the identity folder (or the installation id): a
// link is followed (an operator may keep the files elsewhere and link them in),
// but only a regular file is read, opened without blocking, and no more than
// kIdentityFileReadLimit, so that a FIFO, a device or a huge file at the path can
// neither stall the reader nor fill its memory. The error is the system's text
// ("No such file or directory", "Is a directory"), "not a regular file", "larger
// than the limit of 1048576 bytes" or "stream did not contain valid UTF-8".
Result<std::string, std::string> read_identity_text(const std::filesystem::path& path);

// "identity.json": six required texts, in this order on disk.
struct IdentityMeta {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;
  std::string spki_pin;        // pin of the controller CA
  std::string controller_url;  // "wss://{host}:{port}/ws/worker"
};

struct WorkerIdentity {
  IdentityMeta meta;
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;
};

// A successful enrollment answer of the controller.
struct EnrollResponse {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string certificate;  // client certificate PEM
  std::string ca;           // controller CA PEM
  std::string spki_pin;     // the controller's statement of the CA pin
  std::string not_after;
};


// NotEnrolled when "identity.json" does not exist (a dangling link or a missing
// directory included); Io naming the file for a system error of the moment
// (descriptors or memory short, a failed device read), which says nothing of the
// identity and is worth trying again; IdentityStore for every other failure. A traditional RSA
// key in "key.pem" (PKCS#1) comes back as the same key in PKCS#8; the file stays
// as it is.
WorkerResult<WorkerIdentity> load_worker_identity(const std::filesystem::path& dir);

// Whether the node can connect with `id`: an unencrypted private key, a client
// certificate chain whose first certificate is for that key, and a CA certificate.
// IdentityStore naming the file that cannot be used ("key.pem: ...", "cert.pem:
// ...", "ca.pem: ..."), the key's first, then the certificate's, then the CA's.
WorkerResult<void> check_worker_identity(const WorkerIdentity& id);

// `load_worker_identity`, then `check_worker_identity`: the identity the controller
// link starts and reconnects with. A file that stands but cannot be used ends the
// daemon as a damaged "identity.json" does, instead of a connection failing for ever.
WorkerResult<WorkerIdentity> load_usable_worker_identity(const std::filesystem::path& dir);

// Persists an enrollment into `dir`: creates the directory (every missing level
// 0700 from its first instant),
// stages "key.pem", "cert.pem" (0600), "ca.pem" (0666 less the umask) and
// "identity.json" (0600), each synced, and only then renames them in that order.
// A standing "identity.json" is moved aside before the first rename, so that a
// replacement cut short reads as not enrolled rather than as a mixed identity.
// `after_step` is called with the file name after each rename (a test stops the
// process there).
using IdentityStepHook = std::function<void(std::string_view name)>;

// Notified after every successful `persist_identity` of this process, so that
// whatever was scheduled from the old certificate (its renewal) starts over.
Notify& identity_replaced();
WorkerResult<void> persist_identity(const std::filesystem::path& dir, std::string_view host, std::uint16_t port,
                                    std::string_view key_pem, const EnrollResponse& response,
                                    const IdentityStepHook& after_step = {});

// The atomic owner-only writer of one identity or credential file: a synced
// temporary ".{name}.{uuid}.tmp" beside it, renamed over it, the directory synced,
// all under the identity directory lock. Io, or CertGen without a random UUID.
WorkerResult<void> write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// Whether the identity folder, when it stands, could take the identity: Io naming
// it when it belongs to another account or others can write into it (what every
// writer refuses). Nothing is changed.
WorkerResult<void> check_identity_folder(const std::filesystem::path& dir);

// How long a writer waits for the identity folder's lock before it says so (a
// warning naming the lock file), and how often it says so again while it waits; a
// test shortens them.
struct IdentityLockWaits {
  Clock::duration first_warning = std::chrono::seconds(5);
  Clock::duration repeat = std::chrono::seconds(60);
};
IdentityLockWaits& identity_lock_waits();

// Several owner-only files of one directory replaced together: the directory is
// created when missing, every file is staged and synced before the first rename,
// under the identity directory lock (renewal: "cert.pem" and "identity.json";
// register acknowledgement: "data_gateway_cert.pem" and "data_token").
struct IdentityFile {
  std::string name;
  std::string bytes;
};
WorkerResult<void> write_identity_files(const std::filesystem::path& dir, const std::vector<IdentityFile>& files);

// "identity.json" text: two-space indent, keys in field order, no final newline.
WorkerResult<std::string> write_identity_meta(const IdentityMeta& meta);
// The object form or the array form; the decoder's message on failure.
Result<IdentityMeta, std::string> decode_identity_meta(std::string_view json);

// A random version-4 UUID, lower case, hyphenated; CertGen when the random
// generator fails.
WorkerResult<std::string> random_uuid_v4();

// The installation id, created on first use (a missing folder above it made
// owner-only). Concurrent first starts agree on one id: the file is put in place
// by hard link, which never replaces another's.
WorkerResult<std::string> load_or_create_machine_id(const std::filesystem::path& path);
// The id of the file, trimmed and in lower case, when it is a version-4 UUID.
// IdentityStore naming the file when it cannot be taken (not a regular file, too
// large, no UUID); Io naming it for a system error of the moment, as above.
WorkerResult<std::string> validate_machine_id(const std::filesystem::path& path);

}  // namespace gpuz
