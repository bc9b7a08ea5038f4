// Minisign signatures of release artifacts: the published signature layout, both
// signature forms (the legacy one over the artifact bytes, the prehashed one over
// their BLAKE2b-512 digest), and the binding of a signature to an artifact name and
// a build id through its signed trusted comment.
#pragma once

#include "base/result.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::selfupdate {

// The verifier's own error kinds.
enum class MinisignError {
  Encoding,
  Verification,
  Io,
  Algorithm,
  Key,
  UnsupportedAlgorithm,
  StreamMode,
};

// The verifier's text of an error; `io_detail` fills the I/O text.
std::string minisign_error_text(MinisignError e, std::string_view io_detail = {});

// The two halves of a verified signature's trusted comment ("{artifact}@{build}").
struct VerifiedRelease {
  std::string artifact;
  std::string build;  // as signed, a "-dirty" suffix included

  bool operator==(const VerifiedRelease&) const = default;
};

// Checks `signature_text` (a minisign signature file) over `artifact` with
// `public_key` (the base64 public key), then that the trusted comment names
// `expected_artifact` and a well-formed build id no older than `min_build_id` (by
// its 14-digit timestamp). An empty `min_build_id` switches the downgrade test off.
// The error is the operator text of the first check that failed.
Result<VerifiedRelease, std::string> verify_signed_artifact(std::string_view public_key, std::string_view artifact,
                                                            std::string_view signature_text,
                                                            std::string_view expected_artifact,
                                                            std::string_view min_build_id);

// The BLAKE2b-512 digest a prehashed signature signs, fed piece by piece, so that a
// large artifact can be checked while it streams past instead of held whole.
using Blake2b512 = std::array<unsigned char, 64>;
class Blake2b512Stream {
 public:
  Blake2b512Stream();
  ~Blake2b512Stream();
  Blake2b512Stream(const Blake2b512Stream&) = delete;
  Blake2b512Stream& operator=(const Blake2b512Stream&) = delete;
  // False once the digest failed; nothing after that counts.
  bool update(std::string_view bytes);
  // The digest of everything fed; nothing when it failed.
  std::optional<Blake2b512> finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Whether `signature_text` decodes as a prehashed signature, whose check needs only
// the artifact's BLAKE2b-512 digest (a legacy one needs the bytes themselves).
bool signature_is_prehashed(std::string_view signature_text);

// `verify_signed_artifact` for a prehashed signature, given the artifact's digest
// instead of its bytes: the same checks in the same order, with the same texts. A
// legacy signature cannot be checked this way and fails as a forged one would.
Result<VerifiedRelease, std::string> verify_signed_digest(std::string_view public_key, const Blake2b512& digest,
                                                          std::string_view signature_text,
                                                          std::string_view expected_artifact,
                                                          std::string_view min_build_id);

// The key id of a base64 public key as minisign shows it (16 upper-case hex
// digits); nothing when the text is not a minisign Ed25519 public key.
std::optional<std::string> minisign_key_id(std::string_view public_key);

// Whether `build` has the build-id form: 14 ASCII digits, "-", 40 lowercase hex
// digits, optionally "-dirty".
bool is_build_id(std::string_view build);

}  // namespace gpuz::selfupdate
