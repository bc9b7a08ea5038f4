// The answers of a controller found on the LAN to a node that enrolls without a
// token: the pending answer (its request id goes into the claim's request line),
// the claim's status, and the enrollment answer, whose CA must hash to the pin
// the announcement gave. Anyone on the LAN may answer an announcement of their
// own making, so each is read as hostile. The first byte picks the answer:
//   'P' a pending answer, 'C' a claim status,
//   'E' an enrollment answer in which "{CA}" stands for the PEM of the CA the
//       announcement pinned, "{OTHER}" for another CA's and "{PIN}" for the pin,
//   anything else the text whole as each of them.
// A field read holds what the answer says of it; an answer without a required
// field is refused; a request id is used in the claim's path only when it is one
// plain path segment; an enrollment answer is taken only for the pinned CA.
#include "enroll.hpp"
#include "enroll/lan_enroll.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace oracle = gpuz::fuzz;
using oracle::Tree;

// A self-signed CA made once: its PEM and the pin of its public key, worked out
// here (unpadded base64url of the SHA-256 of the DER SubjectPublicKeyInfo).
struct Ca {
  std::string pem;
  std::string pin;
};

std::string base64url_nopad(const unsigned char* data, std::size_t n) {
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data, static_cast<int>(n));
  b64.resize(static_cast<std::size_t>(len));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

Ca make_ca(const char* name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) std::abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();
  Ca ca;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio, &text);
  ca.pem.assign(text, static_cast<std::size_t>(len));
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int der_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (der_len <= 0) std::abort();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(der_len), digest);
  OPENSSL_free(der);
  ca.pin = base64url_nopad(digest, sizeof digest);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ca;
}

const Ca& pinned_ca() {
  static const Ca ca = make_ca("pinned");
  return ca;
}
const Ca& other_ca() {
  static const Ca ca = make_ca("other");
  return ca;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string json_escaped(const std::string& text) {
  const std::string quoted = Tree(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

std::string dumped(const Tree& t) { return t.dump(-1, ' ', false, Tree::error_handler_t::replace); }

// A request id that can stand in the request line as it is: letters, digits and
// "-._~!$&'()*+,;=:@", not empty, "." or "..".
bool plain_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

void check_request_id(std::string_view id) {
  GPUZ_FUZZ_CHECK(gpuz::is_plain_path_segment(id) == plain_segment(id));
  const auto path = gpuz::claim_path(id);
  if (path.ok() != plain_segment(id)) {
    std::fprintf(stderr, "oracle failed: the request id was %s for the claim's path\n",
                 path.ok() ? "taken" : "refused");
    std::abort();
  }
  if (path) GPUZ_FUZZ_CHECK(*path == "/enroll/requests/" + std::string(id) + "/claim");
}

void check_pending(std::string_view text) {
  const auto pending = gpuz::decode_pending_enroll_response(text);
  if (!pending) return;
  const auto input = oracle::input_tree(text);
  GPUZ_FUZZ_CHECK(input.has_value());
  static const auto shape = oracle::record_shape({"request_id", "claim_secret", "status", "expires_at", "spki_pin"});
  oracle::check_read(*input,
                     Tree{{"request_id", pending->request_id},
                          {"claim_secret", pending->claim_secret},
                          {"status", pending->status},
                          {"expires_at", pending->expires_at},
                          {"spki_pin", pending->spki_pin}},
                     shape);
  oracle::check_required_refused(*input, shape,
                                 [](std::string_view t) { return gpuz::decode_pending_enroll_response(t).ok(); });
  check_request_id(pending->request_id);
}

void check_claim(std::string_view text) {
  const auto status = gpuz::decode_claim_status_response(text);
  if (!status) return;
  const auto input = oracle::input_tree(text);
  GPUZ_FUZZ_CHECK(input.has_value());
  static const auto shape = oracle::record_shape({"status", oracle::optional_member("reason")});
  oracle::check_read(*input, Tree{{"status", status->status}, {"reason", oracle::or_null(status->reason)}}, shape);
  oracle::check_required_refused(*input, shape,
                                 [](std::string_view t) { return gpuz::decode_claim_status_response(t).ok(); });
}

const oracle::Shape& enroll_shape() {
  static const auto shape =
      oracle::record_shape({"worker_id", "org_id", "role", "certificate", "ca", "spki_pin", "not_after"});
  return shape;
}

Tree seen(const gpuz::EnrollResponse& r) {
  return Tree{{"worker_id", r.worker_id}, {"org_id", r.org_id},     {"role", r.role},
              {"certificate", r.certificate}, {"ca", r.ca},        {"spki_pin", r.spki_pin},
              {"not_after", r.not_after}};
}

// An enrollment answer is taken only when it states the pin and hands out the
// pinned CA; then every field is what it says.
void check_enrollment(std::string_view text) {
  const auto& pin = pinned_ca().pin;
  const auto verified = gpuz::verify_discovery_ca_pin(text, pin);
  const auto input = oracle::input_tree(text);
  if (verified) {
    GPUZ_FUZZ_CHECK(input.has_value());
    oracle::check_read(*input, seen(*verified), enroll_shape());
    oracle::check_required_refused(*input, enroll_shape(),
                                   [&](std::string_view t) { return gpuz::verify_discovery_ca_pin(t, pin).ok(); });
    GPUZ_FUZZ_CHECK(verified->spki_pin == pin);
    // The CA it hands out begins with the pinned one.
    const auto begin = verified->ca.find("-----BEGIN CERTIFICATE-----");
    GPUZ_FUZZ_CHECK(begin != std::string::npos);
    // Checked against another pin, or with its statement of the pin changed, the
    // same answer is refused.
    GPUZ_FUZZ_CHECK(!gpuz::verify_discovery_ca_pin(text, other_ca().pin));
    if (input->is_object()) {
      Tree changed = *input;
      changed["spki_pin"] = other_ca().pin;
      GPUZ_FUZZ_CHECK(!gpuz::verify_discovery_ca_pin(dumped(changed), pin));
      changed["spki_pin"] = pin;
      changed["ca"] = other_ca().pem;
      GPUZ_FUZZ_CHECK(!gpuz::verify_discovery_ca_pin(dumped(changed), pin));
      changed["ca"] = other_ca().pem + pinned_ca().pem;
      GPUZ_FUZZ_CHECK(!gpuz::verify_discovery_ca_pin(dumped(changed), pin));
    }
  }
  // The answer made of the input's fields with the pinned CA and its pin is taken.
  if (input && input->is_object()) {
    Tree good = Tree::object();
    for (const char* key : {"worker_id", "org_id", "role", "certificate", "not_after"}) {
      const auto it = input->find(key);
      good[key] = it != input->end() && it->is_string() ? *it : Tree(std::string("x"));
    }
    good["ca"] = pinned_ca().pem;
    good["spki_pin"] = pin;
    const std::string made = dumped(good);
    const auto taken = gpuz::verify_discovery_ca_pin(made, pin);
    if (!taken) {
      std::fprintf(stderr, "oracle failed: an enrollment answer with the pinned CA was refused: %s\n", made.c_str());
      std::abort();
    }
    oracle::check_read(*oracle::input_tree(made), seen(*taken), enroll_shape());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = gpuz::fuzz::as_text(data + 1, size - 1);
  switch (data[0]) {
    case 'P': check_pending(text); break;
    case 'C': check_claim(text); break;
    case 'E': {
      // The PEMs as a JSON string's text holds them, their line ends escaped.
      std::string answer = replaced(std::string(text), "{CA}", json_escaped(pinned_ca().pem));
      answer = replaced(std::move(answer), "{OTHER}", json_escaped(other_ca().pem));
      answer = replaced(std::move(answer), "{PIN}", pinned_ca().pin);
      check_enrollment(answer);
      break;
    }
    default: {
      const auto whole = gpuz::fuzz::as_text(data, size);
      check_pending(whole);
      check_claim(whole);
      check_enrollment(whole);
      check_request_id(whole);
      break;
    }
  }
  return 0;
}
