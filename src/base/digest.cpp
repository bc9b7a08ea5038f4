/*
 * Feeds bytes through an OpenSSL context owned by a private struct: construct, update as often as
 * needed, then call finish_hex once.
 */
#include "base/digest.hpp"

#include "base/text/hex.hpp"

#include <openssl/evp.h>

namespace gpuz {

struct Digest::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Digest::Digest(Algorithm a) : ctx_(std::make_unique<Ctx>()) {
  EVP_DigestInit_ex(ctx_->md, a == Algorithm::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
}

// Defaulted here, where Ctx is complete, because unique_ptr must see its destructor; a moved-from
// digest holds no context.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Digest::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &len);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace gpuz
