// What a release build does with its secret key: signs an artifact into a minisign
// signature file (the legacy form over the bytes, or the prehashed one over their
// BLAKE2b-512 digest), the trusted comment bound by the global signature. The key
// is made once from a fixed seed, so that signature files kept in a corpus stay
// valid for the key every run uses.
#pragma once

#include "base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace gpuz::fuzz {

class MinisignSigner {
 public:
  // The one key of the fuzzing harness.
  static const MinisignSigner& harness() {
    static const MinisignSigner signer;
    return signer;
  }

  // The base64 public key, as a release embeds it.
  const std::string& public_key() const { return public_key_; }

  // The signature file of `artifact` with `trusted_comment` ("{name}@{build}" for a
  // release), as minisign writes it.
  std::string sign(std::string_view artifact, std::string_view trusted_comment, bool prehashed) const {
    std::string signed_bytes(artifact);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int len = 0;
      if (EVP_Digest(artifact.data(), artifact.size(), digest, &len, EVP_blake2b512(), nullptr) != 1 ||
          len != sizeof digest)
        std::abort();
      signed_bytes.assign(reinterpret_cast<const char*>(digest), len);
    }
    const std::string signature = ed25519(signed_bytes);
    std::string global_message = signature;
    global_message += trusted_comment;
    std::string sig_block = prehashed ? "ED" : "Ed";
    sig_block += key_id_;
    sig_block += signature;
    std::string out = "untrusted comment: signature from the fuzzing harness key\n";
    out += base64_padded(sig_block);
    out += "\ntrusted comment: ";
    out += trusted_comment;
    out += "\n";
    out += base64_padded(ed25519(global_message));
    out += "\n";
    return out;
  }

 private:
  MinisignSigner() {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0x5a ^ (i * 7));
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::array<unsigned char, 32> pub{};
    std::size_t pub_len = pub.size();
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size())
      std::abort();
    key_id_ = std::string("\x21\x43\x65\x87\xa9\xcb\xed\x0f", 8);
    std::string key_block = "Ed" + key_id_;
    key_block.append(reinterpret_cast<const char*>(pub.data()), pub.size());
    public_key_ = base64_padded(key_block);
  }

  std::string ed25519(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t sig_len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        sig_len != sizeof sig)
      std::abort();
    return std::string(reinterpret_cast<const char*>(sig), sig_len);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string key_id_;
  std::string public_key_;
};

}  // namespace gpuz::fuzz
