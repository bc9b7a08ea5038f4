/*
 * Decodes minisign public keys and signature files, checks their Ed25519 signatures with OpenSSL,
 * and ties a verified signature to an artifact name and a build id. Both public verify functions
 * go through verify_signed_input, which decodes the key, then the signature, runs signature_holds,
 * and only then reads the trusted comment. A caller that streams a prehashed artifact hashes it
 * with Blake2b512Stream and passes the digest instead of the bytes. Apart from that stream,
 * nothing here keeps state between calls.
 */
#include "selfupdate/minisign.hpp"

#include "base/text/base64.hpp"
#include "base/text/hex.hpp"
#include "base/text/quote.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace gpuz::selfupdate {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Both blobs start alike, with 2 tag bytes and 8 key id bytes; the key makes it 2 + 8 + 32 = 42,
// the signature 2 + 8 + 64 = 74.
constexpr std::size_t kKeyBytes = 42;        // tag, key id, Ed25519 key
constexpr std::size_t kSignatureBytes = 74;  // tag, key id, Ed25519 signature
// The global signature is a bare Ed25519 signature, with no tag or key id in front of it.
constexpr std::size_t kGlobalBytes = 64;

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  // Decides what `signature` covers: the BLAKE2b-512 digest when true, the artifact's own bytes
  // when false.
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  // Text after the "trusted comment: " prefix. It may be relied on only once the global signature
  // has been checked.
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The length is checked before any indexing, so the tag and the fixed offsets below are in range.
// Either tag, "Ed" or "ED", is accepted for a key; which form a signature has is read from the
// signature's own tag.
Result<PublicKey, MinisignError> decode_public_key(std::string_view text) {
  auto bytes = decode_base64_canonical(text);
  if (!bytes || bytes->size() != kKeyBytes) return Err{MinisignError::Encoding};
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) return Err{MinisignError::Algorithm};
  PublicKey pk;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, pk.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), pk.key.begin());
  return pk;
}

// The file's lines: split at line feeds, a carriage return right before a line feed
// dropped; a final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. For example, "a\r\nb\r" gives "a" and
  // "b\r": the last piece has no line feed, so its carriage return stays.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

// Expects four lines: the first is counted but not examined, then come the signature, the trusted
// comment and the global signature. Further lines are tolerated only when empty. The tag is looked
// at last, so a malformed file reports Encoding even if its algorithm is unknown too.
Result<Signature, MinisignError> decode_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4) return Err{MinisignError::Encoding};
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return Err{MinisignError::Encoding};
  }
  auto sig = decode_base64_canonical(lines[1]);
  if (!sig || sig->size() != kSignatureBytes) return Err{MinisignError::Encoding};
  // On a line shorter than the prefix, substr returns the whole line, which then compares unequal,
  // so no separate length check is needed.
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return Err{MinisignError::Encoding};
  auto global = decode_base64_canonical(lines[3]);
  if (!global || global->size() != kGlobalBytes) return Err{MinisignError::Encoding};
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else {
    return Err{MinisignError::UnsupportedAlgorithm};
  }
  std::copy(sig->begin() + 2, sig->begin() + 10, s.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), s.signature.begin());
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

// `sig` must point to 64 readable bytes. Ed25519 hashes internally, so no digest is named at init
// and the message goes in with one call. OpenSSL may return 0 or a negative value on failure,
// which is why only exactly 1 counts as verified.
bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* sig, const unsigned char* msg,
                    std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::optional<Blake2b512> blake2b512(std::string_view data) {
  Blake2b512 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// What the signature is checked against: the artifact's bytes, or (for a prehashed
// signature only) their digest computed beforehand.
struct SignedInput {
  std::string_view bytes;
  const Blake2b512* digest = nullptr;
};

// Two signatures must hold under the same key: one over the artifact or its digest, one over the
// 64 signature bytes followed by the trusted comment. Without the second, the name and build id in
// the comment would not be covered by a signature at all.
bool signature_holds(const PublicKey& pk, const Signature& sig, SignedInput artifact) {
  if (sig.key_id != pk.key_id) return false;
  if (sig.prehashed) {
    // A digest computed beforehand is used as it is; otherwise the bytes are hashed here, and a
    // failed hash counts as a failed signature.
    auto digest = artifact.digest ? std::optional<Blake2b512>(*artifact.digest) : blake2b512(artifact.bytes);
    if (!digest || !ed25519_verify(pk.key, sig.signature.data(), digest->data(), digest->size())) return false;
  } else {
    // A legacy signature covers the bytes themselves, which cannot be recovered from a digest, so
    // this combination is refused.
    if (artifact.digest) return false;
    if (!ed25519_verify(pk.key, sig.signature.data(), reinterpret_cast<const unsigned char*>(artifact.bytes.data()),
                        artifact.bytes.size())) {
      return false;
    }
  }
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  return ed25519_verify(pk.key, sig.global_signature.data(),
                        reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size());
}

// True for an empty string, so is_build_id tests the length as well.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A build shorter than 14 characters yields an empty prefix. That sorts before every timestamp, so
// an empty minimum build id refuses nothing.
std::string_view timestamp_prefix(std::string_view build) {
  return build.size() < 14 ? std::string_view{} : build.substr(0, 14);
}

}  // namespace

std::string minisign_error_text(MinisignError e, std::string_view io_detail) {
  switch (e) {
    case MinisignError::Encoding: return "Invalid encoding in minisign data";
    case MinisignError::Verification: return "The signature verification failed";
    case MinisignError::Io: return fmt::format("I/O error: {}", io_detail);
    case MinisignError::Algorithm: return "Unexpected signature algorithm";
    case MinisignError::Key: return "The signature was created with a different key than the one provided";
    case MinisignError::UnsupportedAlgorithm: return "This signature algorithm is not supported by this implementation";
    case MinisignError::StreamMode: return "StreamVerifier only supports non-legacy mode signatures";
  }
  return {};
}

// One "-dirty" suffix is removed first so that its dash cannot be mistaken for the separator. What
// remains must be 14 + 1 + 40 = 55 characters; a doubled suffix leaves a 46-character commit part
// and fails.
bool is_build_id(std::string_view build) {
  constexpr std::string_view kDirty = "-dirty";
  if (build.size() >= kDirty.size() && build.substr(build.size() - kDirty.size()) == kDirty) {
    build.remove_suffix(kDirty.size());
  }
  auto dash = build.find('-');
  if (dash == std::string_view::npos) return false;
  auto stamp = build.substr(0, dash);
  auto commit = build.substr(dash + 1);
  return stamp.size() == 14 && all_digits(stamp) && commit.size() == 40 && is_lower_hex(commit);
}

namespace {

// The order matters: the comment is untrusted text until signature_holds returns true, so the
// artifact name and the build id are read only after that.
Result<VerifiedRelease, std::string> verify_signed_input(std::string_view public_key, SignedInput artifact,
                                                         std::string_view signature_text,
                                                         std::string_view expected_artifact,
                                                         std::string_view min_build_id) {
  auto pk = decode_public_key(public_key);
  if (!pk) return Err{fmt::format("embedded public key invalid: {}", minisign_error_text(pk.error()))};
  auto sig = decode_signature(signature_text);
  if (!sig) return Err{fmt::format("invalid signature format: {}", minisign_error_text(sig.error()))};
  // A foreign key is reported like a forged signature: the operator learns the
  // same thing either way, and nothing about which keys exist.
  if (!signature_holds(*pk, *sig, artifact)) return Err{std::string("signature verification failed")};

  const std::string& comment = sig->trusted_comment;
  // Splits at the first "@"; a further one ends up in the build part, which then fails
  // is_build_id.
  auto at = comment.find('@');
  if (at == std::string::npos) {
    return Err{fmt::format("signature is not bound to a release (trusted comment {})", quoted_literal(comment))};
  }
  VerifiedRelease release{comment.substr(0, at), comment.substr(at + 1)};
  if (!is_build_id(release.build)) {
    return Err{fmt::format("signature binds no build id (trusted comment {})", quoted_literal(comment))};
  }
  if (release.artifact != expected_artifact) {
    return Err{fmt::format("signature is for {}, not {}", release.artifact, expected_artifact)};
  }
  // Both prefixes have a fixed width of 14 digits, so comparing text compares time:
  // "20240101000000" is less than "20240102000000" and is refused. Equal timestamps pass, whatever
  // the commits are.
  if (timestamp_prefix(release.build) < timestamp_prefix(min_build_id)) {
    return Err{fmt::format("downgrade refused: signed {} build {} is older than {}", expected_artifact, release.build,
                           min_build_id)};
  }
  return release;
}

}  // namespace

Result<VerifiedRelease, std::string> verify_signed_artifact(std::string_view public_key, std::string_view artifact,
                                                            std::string_view signature_text,
                                                            std::string_view expected_artifact,
                                                            std::string_view min_build_id) {
  return verify_signed_input(public_key, SignedInput{artifact, nullptr}, signature_text, expected_artifact,
                             min_build_id);
}

Result<VerifiedRelease, std::string> verify_signed_digest(std::string_view public_key, const Blake2b512& digest,
                                                          std::string_view signature_text,
                                                          std::string_view expected_artifact,
                                                          std::string_view min_build_id) {
  // The empty bytes are not read: signature_holds takes the digest when one is given and fails a
  // legacy signature.
  return verify_signed_input(public_key, SignedInput{{}, &digest}, signature_text, expected_artifact, min_build_id);
}

// Also false when the text does not decode, so false alone does not mean a legacy signature.
bool signature_is_prehashed(std::string_view signature_text) {
  auto sig = decode_signature(signature_text);
  return sig && sig->prehashed;
}

struct Blake2b512Stream::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // True only between a successful init and the first failure or finish().
  bool ok = false;
};

Blake2b512Stream::Blake2b512Stream() : ctx_(std::make_unique<Context>()) {
  ctx_->ok = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_blake2b512(), nullptr) == 1;
}

// Defaulted here because the unique_ptr needs the complete Context type to delete it.
Blake2b512Stream::~Blake2b512Stream() = default;

// A failure sticks: later calls skip OpenSSL and keep returning false. An empty piece changes
// nothing and reports the current state.
bool Blake2b512Stream::update(std::string_view bytes) {
  if (ctx_->ok && !bytes.empty()) ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) == 1;
  return ctx_->ok;
}

// Ends the stream whatever the outcome. Since `ok` is cleared, a second finish() returns nothing
// and a later update() returns false.
std::optional<Blake2b512> Blake2b512Stream::finish() {
  Blake2b512 out{};
  unsigned int len = 0;
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1 || len != out.size()) {
    ctx_->ok = false;
    return std::nullopt;
  }
  ctx_->ok = false;
  return out;
}

std::optional<std::string> minisign_key_id(std::string_view public_key) {
  auto pk = decode_public_key(public_key);
  if (!pk) return std::nullopt;
  // minisign prints the id as one little-endian 64-bit number in upper-case hex,
  // without leading zeros: the same key must read the same in both places.
  std::uint64_t id = 0;
  // Walks from the last byte to the first, so the last stored byte becomes the most significant:
  // the bytes 34 12 followed by six zeros give 0x1234, printed as "1234".
  for (auto it = pk->key_id.rbegin(); it != pk->key_id.rend(); ++it) id = (id << 8) | *it;
  return fmt::format("{:X}", id);
}

}  // namespace gpuz::selfupdate
