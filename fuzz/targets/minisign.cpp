// A release's minisign signature, checked as the updater checks it. The first byte
// picks the form of the input:
//   'S' the harness's key signs the artifact (the next byte: odd for the prehashed
//       form), then the rest is the trusted comment, the artifact and the oldest
//       build allowed, separated by NUL bytes; the release must be accepted exactly
//       when its comment binds this worker's artifact name and an allowed build id;
//   'K' a signature file and an artifact (NUL between), checked with the harness's
//       public key, so that a file the harness signed can be mutated;
//   otherwise a public key, a signature file and an artifact, NUL between.
// Whatever is accepted must bind the artifact name and a build id, and no longer
// verify once the artifact changed.
#include "selfupdate/minisign.hpp"

#include "../fuzz_input.hpp"
#include "../minisign_signer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace su = gpuz::selfupdate;
using gpuz::fuzz::MinisignSigner;

constexpr std::string_view kArtifactName = "gpu-zorvane-worker";

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A build id written out: 14 digits, "-", 40 lowercase hex digits, maybe "-dirty".
bool build_id_form(std::string_view b) {
  if (b.size() == 61 && b.substr(55) == "-dirty") b = b.substr(0, 55);
  return b.size() == 55 && digits(b.substr(0, 14)) && b[14] == '-' && lower_hex(b.substr(15));
}

// Whether a trusted comment names this worker's artifact and a build no older than
// `min_build` (by its timestamp; a shorter `min_build` allows every build).
bool binds_release(std::string_view comment, std::string_view min_build) {
  const auto at = comment.find('@');
  if (at == std::string_view::npos) return false;
  const auto build = comment.substr(at + 1);
  if (comment.substr(0, at) != kArtifactName || !build_id_form(build)) return false;
  return min_build.size() < 14 || build.substr(0, 14) >= min_build.substr(0, 14);
}

// What an accepted release must be: this worker's artifact and a build id; and the
// signature must not hold for any other artifact.
void check_accepted(const su::VerifiedRelease& release, std::string_view public_key, std::string_view artifact,
                    std::string_view signature, std::string_view min_build) {
  GPUZ_FUZZ_CHECK(release.artifact == kArtifactName);
  GPUZ_FUZZ_CHECK(build_id_form(release.build));
  GPUZ_FUZZ_CHECK(su::is_build_id(release.build));
  GPUZ_FUZZ_CHECK(binds_release(release.artifact + "@" + release.build, min_build));
  std::string changed(artifact);
  if (changed.empty()) {
    changed.push_back('\0');
  } else {
    changed.back() = static_cast<char>(changed.back() ^ 0x01);
  }
  GPUZ_FUZZ_CHECK(!su::verify_signed_artifact(public_key, changed, signature, kArtifactName, min_build));
  // Its own build is the oldest allowed; one a second newer in any digit of the
  // timestamp (its last among them) refuses it as a downgrade.
  GPUZ_FUZZ_CHECK(su::verify_signed_artifact(public_key, artifact, signature, kArtifactName, release.build));
  for (std::size_t digit = 0; digit < 14; ++digit) {
    if (release.build[digit] == '9') continue;
    std::string newer = release.build;
    ++newer[digit];
    for (std::size_t later = digit + 1; later < 14; ++later) newer[later] = '0';
    if (su::verify_signed_artifact(public_key, artifact, signature, kArtifactName, newer)) {
      std::fprintf(stderr, "oracle failed: build %s was taken where %s is the oldest allowed\n",
                   release.build.c_str(), newer.c_str());
      std::abort();
    }
  }
}

void signed_by_harness(std::string_view input) {
  if (input.empty()) return;
  const bool prehashed = (static_cast<unsigned char>(input.front()) & 1) != 0;
  const auto parts = gpuz::fuzz::split_parts(input.substr(1), 3);
  const std::string_view comment = parts[0], artifact = parts[1], min_build = parts[2];
  const auto& signer = MinisignSigner::harness();
  const std::string signature = signer.sign(artifact, comment, prehashed);

  auto r = su::verify_signed_artifact(signer.public_key(), artifact, signature, kArtifactName, min_build);
  // A comment the file cannot hold on one line is not the comment that was signed.
  const bool one_line = comment.find('\n') == std::string_view::npos && (comment.empty() || comment.back() != '\r');
  GPUZ_FUZZ_CHECK(r.ok() == (one_line && binds_release(comment, min_build)));
  if (r) {
    GPUZ_FUZZ_CHECK(r->artifact + "@" + r->build == comment);
    check_accepted(*r, signer.public_key(), artifact, signature, min_build);
  }

  // The streamed digest reaches the same verdict for the prehashed form; the legacy
  // form needs the bytes and is refused.
  GPUZ_FUZZ_CHECK(!one_line || su::signature_is_prehashed(signature) == prehashed);
  su::Blake2b512Stream stream;
  const auto half = artifact.size() / 2;
  GPUZ_FUZZ_CHECK(stream.update(artifact.substr(0, half)) && stream.update(artifact.substr(half)));
  const auto digest = stream.finish();
  GPUZ_FUZZ_CHECK(digest.has_value());
  auto d = su::verify_signed_digest(signer.public_key(), *digest, signature, kArtifactName, min_build);
  if (prehashed) {
    GPUZ_FUZZ_CHECK(d.ok() == r.ok());
    if (d) GPUZ_FUZZ_CHECK(*d == *r);
  } else {
    GPUZ_FUZZ_CHECK(!d);
  }
}

void checked_with_harness_key(std::string_view input) {
  const auto parts = gpuz::fuzz::split_parts(input, 2);
  const auto& signer = MinisignSigner::harness();
  auto r = su::verify_signed_artifact(signer.public_key(), parts[1], parts[0], kArtifactName, "");
  if (r) check_accepted(*r, signer.public_key(), parts[1], parts[0], "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  if (!text.empty() && text.front() == 'S') {
    signed_by_harness(text.substr(1));
  } else if (!text.empty() && text.front() == 'K') {
    checked_with_harness_key(text.substr(1));
  } else {
    auto parts = gpuz::fuzz::split_parts(text, 3);
    auto r = su::verify_signed_artifact(parts[0], parts[2], parts[1], kArtifactName, "");
    if (r) check_accepted(*r, parts[0], parts[2], parts[1], "");
    GPUZ_FUZZ_CHECK(su::is_build_id(parts[0]) == build_id_form(parts[0]));
  }
  return 0;
}
