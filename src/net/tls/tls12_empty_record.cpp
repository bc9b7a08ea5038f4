/*
 * Turns a sealed one-byte TLS 1.2 application-data record into one with an empty payload, sealed
 * under the same sequence number. The sending keys are derived again from the session's master
 * secret and both randoms, while a message callback counts the records sent under them, which
 * gives the sequence number. Before it seals anything, the code opens the given record with those
 * keys and that number, so a wrong key or count yields no record instead of a bad one. The
 * callback has to be in place before the handshake changes keys.
 */
#include "net/tls/tls12_empty_record.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl3.h>

#include <array>
#include <cstring>
#include <memory>

namespace gpuz::net {

namespace {

constexpr unsigned char kApplicationDataRecord = SSL3_RT_APPLICATION_DATA;
constexpr std::size_t kRecordHeaderLength = SSL3_RT_HEADER_LENGTH;
constexpr std::size_t kAeadTagLength = 16;
// The part of an AES-GCM nonce that each record carries before its ciphertext.
constexpr std::size_t kExplicitNonceLength = 8;
constexpr std::size_t kNonceLength = 12;
constexpr std::string_view kKeyExpansionLabel = "key expansion";

// OpenSSL calls this for protocol messages and record headers; received ones are skipped. Sequence
// numbers start at 0 under new keys, so the count after n records is the number the next one gets:
// once the Finished record has gone as 0, `under_keys` is 1.
void count_record(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
  if (!write_p || !arg) return;
  auto& records = *static_cast<SentRecords*>(arg);
  if (content_type == SSL3_RT_CHANGE_CIPHER_SPEC) {
    // The message went under the old keys; the next record is the first under the new.
    records.under_keys = 0;
    records.keyed = true;
  } else if (content_type == SSL3_RT_HEADER && records.keyed) {
    ++records.under_keys;
  }
}

// AES-GCM has 4 fixed bytes, fewer than 12, so its records carry 8 more; ChaCha20-Poly1305 has all
// 12 fixed and its records carry none.
bool has_explicit_nonce(const Tls12SendingKeys& keys) { return keys.fixed_nonce_length < kNonceLength; }

// A record's nonce: the fixed part and the explicit part the record carries
// (AES-GCM), or the fixed part mixed with the sequence number (ChaCha20-Poly1305).
std::array<unsigned char, kNonceLength> record_nonce(const Tls12SendingKeys& keys, std::uint64_t sequence,
                                                     const unsigned char* explicit_part) {
  std::array<unsigned char, kNonceLength> nonce{};
  std::memcpy(nonce.data(), keys.fixed_nonce, keys.fixed_nonce_length);
  if (has_explicit_nonce(keys)) {
    std::memcpy(nonce.data() + keys.fixed_nonce_length, explicit_part, kExplicitNonceLength);
  } else {
    // The sequence number goes big-endian into the last 8 bytes: 258 (0x0102) mixes 2 into
    // nonce[11] and 1 into nonce[10], and the first 4 bytes stay as they are.
    for (std::size_t i = 0; i < 8; ++i)
      nonce[kNonceLength - 1 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  }
  return nonce;
}

// What a TLS 1.2 record's tag covers besides its bytes: its sequence number, type,
// version and plaintext length.
std::array<unsigned char, 13> record_additional_data(std::uint64_t sequence, std::size_t plaintext_length) {
  std::array<unsigned char, 13> ad{};
  for (std::size_t i = 0; i < 8; ++i) ad[7 - i] = static_cast<unsigned char>(sequence >> (8 * i));
  ad[8] = kApplicationDataRecord;
  ad[9] = 3;
  ad[10] = 3;
  ad[11] = static_cast<unsigned char>(plaintext_length >> 8);
  ad[12] = static_cast<unsigned char>(plaintext_length);
  return ad;
}

const EVP_CIPHER* aead_of(int nid) {
  switch (nid) {
    case NID_aes_128_gcm: return EVP_aes_128_gcm();
    case NID_aes_256_gcm: return EVP_aes_256_gcm();
    case NID_chacha20_poly1305: return EVP_chacha20_poly1305();
    default: return nullptr;
  }
}

// Seals `in` into `out` and writes its tag into `tag`, or (not `seal`) opens `in`
// into `out` against `tag`. False when that fails: for an opening, when the tag
// does not match.
bool run_aead(const Tls12SendingKeys& keys, bool seal, const std::array<unsigned char, kNonceLength>& nonce,
              const std::array<unsigned char, 13>& additional, const unsigned char* in, std::size_t in_length,
              unsigned char* out, unsigned char* tag) {
  const EVP_CIPHER* cipher = aead_of(keys.cipher_nid);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set, with -1 keeping the direction. The update with a null output feeds in the
  // additional data, which must come ahead of the payload.
  if (!cipher || !ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, keys.key, nonce.data(), -1) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &n, additional.data(), static_cast<int>(additional.size())) != 1) {
    return false;
  }
  // Skipped for an empty payload: `out` may be null then, and an update with a null output would
  // count as additional data.
  if (in_length > 0 && EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(in_length)) != 1) return false;
  // An opening needs the expected tag before the final call, which is where it is compared; when
  // sealing, the tag can be fetched only after that call.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLength), tag) != 1)
    return false;
  unsigned char rest[16];
  if (EVP_CipherFinal_ex(ctx.get(), rest, &n) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLength), tag) == 1;
}

// The TLS 1.2 key block of `ssl`: `length` bytes of its pseudo-random function
// over the master secret and both randoms.
bool derive_key_block(SSL* ssl, const EVP_MD* digest, unsigned char* block, std::size_t length) {
  SSL_SESSION* session = SSL_get_session(ssl);
  if (!session) return false;
  unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
  const std::size_t master_length = SSL_SESSION_get_master_key(session, master, sizeof master);
  // 77 bytes: the 13 of the label, then 32 of the server's random and 32 of the client's. Key
  // expansion takes the server's first, and swapping them would give other keys.
  std::array<unsigned char, kKeyExpansionLabel.size() + 2 * SSL3_RANDOM_SIZE> seed{};
  std::memcpy(seed.data(), kKeyExpansionLabel.data(), kKeyExpansionLabel.size());
  unsigned char* randoms = seed.data() + kKeyExpansionLabel.size();
  bool ok = master_length > 0 && SSL_get_server_random(ssl, randoms, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE &&
            SSL_get_client_random(ssl, randoms + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE;
  EVP_KDF* kdf = ok ? EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr) : nullptr;
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  if (ctx) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_length),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    ok = EVP_KDF_derive(ctx, block, length, params) == 1;
  } else {
    ok = false;
  }
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  OPENSSL_cleanse(master, sizeof master);
  return ok;
}

}  // namespace

// OpenSSL keeps only the pointer, so `records` must stay at its address for as long as `ssl` may
// call back. This replaces a message callback set earlier on `ssl`.
void count_sent_records(SSL* ssl, SentRecords& records) {
  SSL_set_msg_callback(ssl, count_record);
  SSL_set_msg_callback_arg(ssl, &records);
}

Tls12SendingKeys::~Tls12SendingKeys() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(fixed_nonce, sizeof fixed_nonce);
}

std::optional<Tls12SendingKeys> tls12_sending_keys(SSL* ssl) {
  if (SSL_version(ssl) != TLS1_2_VERSION) return std::nullopt;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return std::nullopt;
  std::optional<Tls12SendingKeys> keys(std::in_place);
  keys->cipher_nid = SSL_CIPHER_get_cipher_nid(cipher);
  switch (keys->cipher_nid) {
    case NID_aes_128_gcm:
      keys->key_length = 16;
      keys->fixed_nonce_length = 4;
      break;
    case NID_aes_256_gcm:
      keys->key_length = 32;
      keys->fixed_nonce_length = 4;
      break;
    case NID_chacha20_poly1305:
      keys->key_length = 32;
      keys->fixed_nonce_length = kNonceLength;
      break;
    default: return std::nullopt;  // no other cipher is offered
  }
  const EVP_MD* digest = SSL_CIPHER_get_handshake_digest(cipher);
  if (!digest) return std::nullopt;
  // The key block of an AEAD cipher: the client's key, the server's, then the
  // client's fixed nonce part, the server's.
  std::array<unsigned char, 2 * (32 + kNonceLength)> block{};
  const std::size_t key = keys->key_length;
  const std::size_t fixed = keys->fixed_nonce_length;
  const bool ok = derive_key_block(ssl, digest, block.data(), 2 * (key + fixed));
  if (ok) {
    // For AES-128-GCM the block is 2 * (16 + 4) = 40 bytes, with keys at 0 and 16 and fixed nonce
    // parts at 32 and 36. A server takes the second of each pair, at 16 and 36.
    const std::size_t own = SSL_is_server(ssl) ? 1 : 0;
    std::memcpy(keys->key, block.data() + own * key, key);
    std::memcpy(keys->fixed_nonce, block.data() + 2 * key + own * fixed, fixed);
  }
  OPENSSL_cleanse(block.data(), block.size());
  if (!ok) {
    // The error queue belongs to the thread; an entry left behind could make a later SSL_get_error
    // report a failure that was not its own.
    ERR_clear_error();
    return std::nullopt;
  }
  return keys;
}

// `sequence` is the number `one_byte` was sealed under. The result reuses that number and nonce,
// so it must go out instead of `one_byte`, never beside it. Nothing comes back when the record has
// another shape or does not open.
std::optional<std::string> empty_record_in_place_of(const Tls12SendingKeys& keys, std::uint64_t sequence,
                                                    std::string_view one_byte) {
  const std::size_t explicit_length = has_explicit_nonce(keys) ? kExplicitNonceLength : 0;
  const std::size_t body = explicit_length + 1 + kAeadTagLength;
  const auto* bytes = reinterpret_cast<const unsigned char*>(one_byte.data());
  // The size is compared first, so the header bytes are read only when they are there. After the
  // header AES-GCM needs 8 + 1 + 16 = 25 bytes, ChaCha20-Poly1305 17.
  if (one_byte.size() != kRecordHeaderLength + body || bytes[0] != kApplicationDataRecord || bytes[1] != 3 ||
      bytes[2] != 3 || (std::size_t{bytes[3]} << 8 | bytes[4]) != body) {
    return std::nullopt;
  }
  const unsigned char* explicit_part = bytes + kRecordHeaderLength;
  const auto nonce = record_nonce(keys, sequence, explicit_part);
  // It opens with the keys and sequence number found here: so will the record
  // sealed with them, at the client.
  unsigned char tag[kAeadTagLength];
  std::memcpy(tag, explicit_part + explicit_length + 1, sizeof tag);
  unsigned char plain = 0;
  if (!run_aead(keys, false, nonce, record_additional_data(sequence, 1), explicit_part + explicit_length, 1, &plain,
                tag)) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (!run_aead(keys, true, nonce, record_additional_data(sequence, 0), nullptr, 0, nullptr, tag)) {
    ERR_clear_error();
    return std::nullopt;
  }
  // One byte less than `body`: 24 for AES-GCM, and 16 for ChaCha20-Poly1305, where only the tag is
  // left.
  const std::size_t empty_body = explicit_length + kAeadTagLength;
  std::string record;
  record.reserve(kRecordHeaderLength + empty_body);
  record += static_cast<char>(kApplicationDataRecord);
  record += '\x03';
  record += '\x03';
  record += static_cast<char>(empty_body >> 8);
  record += static_cast<char>(empty_body & 0xff);
  record.append(reinterpret_cast<const char*>(explicit_part), explicit_length);
  record.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return record;
}

}  // namespace gpuz::net
