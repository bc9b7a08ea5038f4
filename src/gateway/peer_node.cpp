#include "gateway/peer_node.hpp"

#include "base/text/utf8.hpp"

#include <memory>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kWorkerUriPrefix = "gpuz://worker/";

int uri_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" without two hex digits stays as it is.
std::string decode_worker_uri_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = uri_hex_digit(s[i + 1]), lo = uri_hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

}  // namespace

std::optional<std::string> peer_node_id_from_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::nullopt;
  int found = -1;
  int extensions = 0;
  for (int at = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1); at >= 0;
       at = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, at)) {
    if (++extensions > 1) return std::nullopt;
    found = at;
  }
  if (found < 0) return std::nullopt;
  X509_EXTENSION* ext = X509_get_ext(cert.get(), found);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  const unsigned char* q = ASN1_STRING_get0_data(data);
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(d2i_GENERAL_NAMES(nullptr, &q, ASN1_STRING_length(data)));
  if (!names) return std::nullopt;
  std::optional<std::string> id;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                          static_cast<std::size_t>(ASN1_STRING_length(uri)));
    if (!text.starts_with(kWorkerUriPrefix)) continue;
    text.remove_prefix(kWorkerUriPrefix.size());
    const auto question = text.find('?');
    if (question == std::string_view::npos) continue;
    std::string value = decode_worker_uri_part(text.substr(0, question));
    if (value.empty() || !is_valid_utf8(value) || value.find('/') != std::string::npos ||
        value.find('\\') != std::string::npos)
      return std::nullopt;
    if (id && *id != value) return std::nullopt;
    id = std::move(value);
  }
  return id;
}

}  // namespace gpuz::gateway
