// An empty TLS 1.2 application-data record, sealed with a connection's own keys
// and sequence number. A record may carry no bytes: a client that reads drops it,
// and a socket its client closed answers it with a reset, which tells a client
// that only ended its sending side from one that is gone. (TLS 1.3 has a message
// for that, the key update; TLS 1.2 has none a client takes in its stride.)
//
// OpenSSL sends no record for an empty write, so the record is sealed here: the
// keys come from the session's master secret, the sequence number from a count of
// the records the connection sent since its keys were set, and OpenSSL's own
// count is moved past the record by a one-byte record that OpenSSL seals and that
// is never sent. That record is also the check: it must open with the keys and
// the sequence number found here, or nothing is sent.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::net {

// The records a connection sent since its keys were set: the sequence number of
// its next record. Kept by OpenSSL's message callback.
struct SentRecords {
  std::uint64_t under_keys = 0;
  bool keyed = false;  // the connection's sending keys were set (its ChangeCipherSpec went)
};

// Counts into `records` (which must outlive `ssl`) every record `ssl` sends from
// now on; set before the handshake, so that the change of keys is seen.
void count_sent_records(SSL* ssl, SentRecords& records);

// The sending side's key and fixed nonce part of a TLS 1.2 connection whose cipher
// is AES-GCM or ChaCha20-Poly1305, taken from its session.
// Every copy wipes its keys when it goes.
struct Tls12SendingKeys {
  Tls12SendingKeys() = default;
  Tls12SendingKeys(const Tls12SendingKeys&) = default;
  Tls12SendingKeys& operator=(const Tls12SendingKeys&) = default;
  ~Tls12SendingKeys();

  int cipher_nid = 0;
  std::size_t key_length = 0;
  std::size_t fixed_nonce_length = 0;  // 4 for AES-GCM (an explicit part follows), 12 for ChaCha20
  unsigned char key[32] = {};
  unsigned char fixed_nonce[12] = {};
};

// The keys with which `ssl` seals what it sends; none for another version or
// cipher, or when they cannot be derived.
std::optional<Tls12SendingKeys> tls12_sending_keys(SSL* ssl);

// `one_byte` is a record of one byte of application data that `keys` sealed under
// sequence number `sequence`; the empty record to send in its place (with the same
// nonce, so none is used twice on the wire). None when `one_byte` is not such a
// record.
std::optional<std::string> empty_record_in_place_of(const Tls12SendingKeys& keys, std::uint64_t sequence,
                                                    std::string_view one_byte);

}  // namespace gpuz::net
