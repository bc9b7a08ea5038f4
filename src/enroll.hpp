// Token enrollment, and what every enrollment and renewal path shares: the check
// of controller addresses, the token format, node keys and certificate requests,
// and the pinned HTTPS exchange with its 1 MiB answer cap and its error mapping.
#pragma once

#include "base/runtime.hpp"
#include "config.hpp"
#include "error.hpp"
#include "identity.hpp"
#include "net/client/https_client.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace gpuz {

// Accepts "scheme://host:port" with an optional trailing "/" or "/ws/worker";
// refuses a query, a fragment or any other path (Config, with texts that say what
// to give instead). Host and port are not checked here.
WorkerResult<void> validate_controller_url(std::string_view address);

// The prefix, then 43 base64url characters of secret, "_", and the 43-character
// SPKI pin of the controller CA.
struct EnrollmentToken {
  std::string secret;
  std::string ca_pin;
};
// TokenMalformed: "missing gpuz-enr1. prefix", "wrong length", "missing separator",
// "non-base64url content". The text is not trimmed here.
WorkerResult<EnrollmentToken> parse_enrollment_token(std::string_view text);

struct KeyAndCsr {
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
  std::string csr_pem;  // "CERTIFICATE REQUEST"
};
// A fresh RSA-2048 key and its certificate request. CertGen "keypair: {}" or the
// errors of `build_csr`.
WorkerResult<KeyAndCsr> generate_key_and_csr();
// A certificate request for the first PEM block of `key_pem` (Ed25519, ECDSA
// P-256/P-384/P-521 or RSA in PKCS#8, or RSA in PKCS#1). CertGen "load key: {}".
WorkerResult<std::string> csr_from_key_pem(std::string_view key_pem);
// Version 0, a subject of one fixed CommonName that says nothing about the node, an
// empty attribute set, signed with the hash that fits the key. CertGen "csr params:
// {}" or "csr sign: {}".
WorkerResult<std::string> build_csr(EVP_PKEY* key);

inline constexpr std::uint64_t kEnrollResponseCap = 1u << 20;
inline constexpr std::string_view kEnrollTooLargeText = "enrollment HTTPS response exceeds 1 MiB";
inline constexpr std::chrono::seconds kEnrollConnectTimeout{10};
inline constexpr std::chrono::seconds kEnrollRequestTimeout{30};

// The HTTPS client of the enrollment and renewal exchanges: exactly the given TLS
// configuration, a 10 s connect deadline, `request_timeout` for the whole request,
// a 1 MiB answer cap.
WorkerResult<net::HttpsClient> pinned_https_exchange(net::TlsContextPtr tls, std::chrono::milliseconds request_timeout);

// A client failure as the enrollment paths report it: time-outs and operating
// system errors as Io, an answer over the cap as Io "enrollment HTTPS response
// exceeds 1 MiB", TLS failures and the pin refusal as Tls, anything else as WebSocket.
WorkerError describe_error_chain(const net::HttpsError& error);

struct EnrollHttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced
};
// POST `body` as "application/json" to https://{host}:{port}{path} within 30 s.
awaitable<WorkerResult<EnrollHttpAnswer>> post_enrollment_json(net::TlsContextPtr tls, std::string host,
                                                               std::uint16_t port, std::string path, std::string body);

// The object form or the array form of a successful answer.
Result<EnrollResponse, std::string> decode_enroll_response(std::string_view json);

// Before an enrollment spends its token: whether this process can write the node
// identity folder and the installation id, and the folder has room
// (`check_identity_room`). An Io error naming the path that it cannot write, and,
// for a user other than root, that enrolling runs as root.
WorkerResult<void> check_enrollment_writable(const NodePaths& paths);

// Before an enrollment exchange: whether the file system of the identity folder (or
// of its nearest existing parent) has room for the identity, a few KiB and a few
// file entries for this process. An Io error (no space left on device) naming the
// folder, what is free and what is needed, ending with `unsent` in brackets (what
// the refusal kept: the token, or nothing sent at all).
WorkerResult<void> check_identity_room(const std::filesystem::path& identity_dir, std::string_view unsent);
inline constexpr std::string_view kTokenNotSent = "the enrollment token was not sent";
// An Io error "cannot write the node identity into {dir}: {cause}", then "; {after}"
// when `after` says more (what the exchange already did); the cause's system error kept.
WorkerError identity_write_error(const std::filesystem::path& dir, const WorkerError& cause, std::string_view after);

// Whether two controller addresses name the same controller (host without regard to
// case, and port). An address that does not parse matches nothing but itself.
bool same_controller(std::string_view a, std::string_view b);

// Enrolls with a token and persists the identity (overwriting one that exists; the
// callers decide whether to enroll). Nothing of the identity is written unless
// every check passed; the installation id may be created on the way. The identity
// and the installation id go where `paths` names. An identity folder without room
// is refused before the token is sent; a write that fails after the exchange names
// the folder and says that the token was used.
awaitable<WorkerResult<void>> enroll_with_token(NodePaths paths, std::string address, std::string token);

}  // namespace gpuz
