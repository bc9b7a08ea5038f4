// Release signatures made by the minisign tool itself, checked by our verifier and,
// side by side, by the tool's own verifier: every cryptographic verdict must agree,
// and the release binding (artifact name, build id, downgrade) must refuse what the
// tool alone would accept.
#include "base/files.hpp"
#include "selfupdate/minisign.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>

using namespace gpuz;
using namespace gpuz::selfupdate;
namespace fs = std::filesystem;

namespace {

// The name that must stand before the "@" of a trusted comment. The release tests ask our verifier
// for this artifact, so a signature naming another one has to be refused.
constexpr const char* kArtifact = "gpu-zorvane-worker";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kOtherCommit = "fedcba9876543210fedcba9876543210fedcba98";
// A build id is 14 timestamp digits, a dash and 40 lowercase hex digits. The cases with a 13-digit
// timestamp and with an uppercase commit each break one part of that shape.
const std::string kBuild = "20260315120000-" + kCommit;
// Shares the commit with kBuild, so the timestamp alone makes it the older one.
const std::string kOlderBuild = "20260101000000-" + kCommit;

// Runs the tool with `args` placed after its name and returns exit code and output. Callers judge
// the exit code themselves, because a refusal is the wanted result in many cases.
test::ProcessResult minisign(std::vector<std::string> args) {
  args.insert(args.begin(), "minisign");
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 30;
  return test::run_process(args, opts);
}

// EVP_EncodeBlock writes a NUL after the text, which is what the extra byte is for; the returned
// length leaves it out. The 42 bytes of a public key need 4 * 14 + 1 = 57 bytes of room and give
// 56 characters.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Text that is not base64 gives an empty string, as the decoder then returns a negative count.
// Otherwise the count is three bytes for four characters: "QUI=" decodes to 3 bytes, and its one
// "=" takes the last off again, leaving "AB".
std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && !out.empty(); ++it) out.pop_back();
  return out;
}

// Splits at LF without keeping it: "a\nb\n" gives two lines, not a third empty one, while an empty
// line in between is kept. A CR stays part of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    // A last line without LF still counts; `pos` then lands past the end and stops the loop.
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// Ends each line with LF, so a text that ended in LF comes back unchanged from lines_of and
// join_lines. The edits below rely on that to change just the line they mean to.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives each test a fresh directory with two key pairs made by the tool. "own" signs unless a test
// says otherwise; "foreign" is a well-formed key that did not make the signature.
class MinisignRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    // The exit code is compared with 127 alone, the shell convention for a command that was not
    // found, so a missing tool is reported as such and not as a failed key generation.
    auto probe = minisign({"-v"});
    ASSERT_NE(probe.exit_code, 127) << "the minisign tool is not installed (Debian package minisign; "
                                       "scripts/install-deps installs it)";
    for (const char* name : {"own", "foreign"}) {
      // -W makes the secret key without a password, so nothing has to answer a prompt.
      auto r = minisign({"-G", "-W", "-p", (dir_ / (std::string(name) + ".pub")).string(), "-s",
                         (dir_ / (std::string(name) + ".key")).string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    own_key_ = public_key("own");
    foreign_key_ = public_key("foreign");
    // 2 tag bytes, 8 id bytes and 32 key bytes make 42, which is 56 base64 characters without
    // padding. The key cases below cut and patch the text at fixed offsets and depend on this
    // layout.
    ASSERT_EQ(own_key_.size(), 56u);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The first line of a .pub file is an untrusted comment; the key itself is the second.
  std::string public_key(const std::string& name) {
    auto text = read_file(dir_ / (name + ".pub"));
    return lines_of(*text).at(1);
  }

  // A signature made by the tool over `artifact` with `comment`.
  std::string sign(const std::string& artifact, const std::string& comment, bool legacy,
                   const std::string& key = "own") {
    auto file = dir_ / "artifact";
    EXPECT_TRUE(write_file_atomic(file, artifact));
    auto sig = dir_ / "artifact.minisig";
    // Without this, a run that wrote nothing would leave the previous call's signature to be read
    // as the new one.
    fs::remove(sig);
    // -t sets the trusted comment, which the fourth line of the signature file signs together with
    // the signature itself. It is where the release binding lives.
    std::vector<std::string> args = {"-S", "-s", (dir_ / (key + ".key")).string(), "-m", file.string(), "-x",
                                     sig.string(), "-t", comment};
    // -l signs the file's bytes directly; otherwise the tool signs their BLAKE2b-512 digest. The
    // second tag byte tells them apart: "d" for legacy, "D" for prehashed.
    if (legacy) args.push_back("-l");
    auto r = minisign(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return *read_file(sig);
  }

  // The tool's own verdict on `signature` over `artifact` with `key` (base64).
  bool tool_accepts(const std::string& key, const std::string& artifact, const std::string& signature) {
    // The possibly edited bytes and signature are written out here, so the tool judges exactly
    // what our verifier is given.
    auto file = dir_ / "checked";
    auto sig = dir_ / "checked.minisig";
    EXPECT_TRUE(write_file_atomic(file, artifact));
    EXPECT_TRUE(write_file_atomic(sig, signature));
    // Exit code 0 is acceptance. Anything else counts as a refusal, whether the signature is wrong
    // or the file cannot be parsed.
    auto r = minisign({"-V", "-q", "-P", key, "-m", file.string(), "-x", sig.string()});
    return r.exit_code == 0;
  }

  fs::path dir_;
  std::string own_key_;
  std::string foreign_key_;
};

// The literal is split after \x7f because the "E" would otherwise be read as one more hex digit of
// the escape. The length is passed because the constructor would stop at the embedded NUL.
const std::string kBytes = std::string("\x7f" "ELF release bytes\0\x01\x02 of the worker", 33);

// One row of the verdict table. kBytes is signed with `comment` first and the edits come
// afterwards, so an edit always meets a signature made for the unedited input. Our verdict and the
// tool's are separate fields because a genuine signature for the wrong release passes the tool and
// fails here.
struct Case {
  const char* name;
  bool legacy;
  std::string comment;
  // Empty means that no minimum applies.
  std::string min_build;
  // Changes made after signing: to the verified bytes, to the signature file, the key.
  std::function<std::string(std::string)> artifact_edit;
  std::function<std::string(std::string)> signature_edit;
  // Changes the key used for checking; signing still uses "own".
  bool foreign_key;
  // Our verdict: the build it yields, or the exact error text.
  std::string expected_build;
  // Empty means the row must be accepted with `expected_build`.
  std::string expected_error;
  bool tool_verdict;
};

// The edit for a side that a row leaves alone.
std::string same(std::string s) { return s; }

}  // namespace

// Signs, edits and verifies each row three ways: by the tool, by our verifier over the bytes, and
// by our verifier over the digest alone.
TEST_F(MinisignRelease, VerdictsAgreeWithTheToolAndBindTheRelease) {
  const std::string bound = std::string(kArtifact) + "@" + kBuild;
  // Changes one bit and keeps the length, so nothing but the cryptographic check can notice.
  auto flip_last_byte = [](std::string s) {
    s.back() = static_cast<char>(s.back() ^ 0x01);
    return s;
  };
  auto to_crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  // The forged comment is well formed, names the right artifact and a far later build. It would
  // pass both the binding and the downgrade check, so the expected verification error shows that
  // the comment is authenticated before it is believed.
  auto edit_comment = [](std::string s) {
    auto lines = lines_of(s);
    lines[2] = "trusted comment: gpu-zorvane-worker@29991231235959-" + std::string(40, 'a');
    return join_lines(lines);
  };
  // Rewrites the second tag byte inside the decoded signature line. With "d" a prehashed signature
  // is checked as if made over the raw bytes and fails; "X" names no known algorithm and is
  // refused for that.
  auto set_tag = [](char second) {
    return [second](std::string s) {
      auto lines = lines_of(s);
      std::string bin = unbase64(lines[1]);
      bin[1] = second;
      lines[1] = base64(bin);
      return join_lines(lines);
    };
  };
  auto append_line = [](std::string s) { return s + "extra\n"; };
  auto blank_lines = [](std::string s) { return s + "\n\n"; };
  // Drops the fourth line, the global signature over the trusted comment.
  auto three_lines = [](std::string s) {
    auto lines = lines_of(s);
    lines.pop_back();
    return join_lines(lines);
  };
  // 8 << 20 is 8388608 characters, all from the base64 alphabet and a multiple of four, so the
  // size is what has to be refused.
  auto oversized_line = [](std::string s) {
    auto lines = lines_of(s);
    lines[1] = std::string(8 << 20, 'A');
    return join_lines(lines);
  };
  // The global signature is 64 bytes, or 88 characters ending in "==". The 48 extra bytes add 64
  // characters, giving 152 with the padding in the middle.
  auto oversized_global = [](std::string s) {
    auto lines = lines_of(s);
    lines[3] += base64(std::string(48, 'x'));
    return join_lines(lines);
  };

  // In the first row the minimum equals the signed build, and that must pass: a downgrade is
  // strictly older. Rows that expect an error while the tool's verdict is true are those where we
  // are stricter than the tool, through the file layout or the release binding.
  const std::vector<Case> cases = {
      {"prehashed", false, bound, kBuild, same, same, false, kBuild, "", true},
      {"legacy", true, bound, kBuild, same, same, false, kBuild, "", true},
      {"dirty build", false, bound + "-dirty", kBuild, same, same, false, kBuild + "-dirty", "", true},
      {"crlf line ends", false, bound, kBuild, same, to_crlf, false, kBuild, "", true},
      {"blank lines after the signature", false, bound, kBuild, same, blank_lines, false, kBuild, "", true},
      {"same timestamp, other commit", false, std::string(kArtifact) + "@20260315120000-" + kOtherCommit, kBuild,
       same, same, false, "20260315120000-" + kOtherCommit, "", true},
      {"no minimum build", true, std::string(kArtifact) + "@" + kOlderBuild, "", same, same, false, kOlderBuild, "",
       true},
      {"foreign key, prehashed", false, bound, kBuild, same, same, true, "", "signature verification failed", false},
      {"foreign key, legacy", true, bound, kBuild, same, same, true, "", "signature verification failed", false},
      {"tampered file, prehashed", false, bound, kBuild, flip_last_byte, same, false, "",
       "signature verification failed", false},
      {"tampered file, legacy", true, bound, kBuild, flip_last_byte, same, false, "", "signature verification failed",
       false},
      {"tampered trusted comment", false, bound, kBuild, same, edit_comment, false, "",
       "signature verification failed", false},
      {"legacy tag on a prehashed signature", false, bound, kBuild, same, set_tag('d'), false, "",
       "signature verification failed", false},
      {"unknown algorithm", false, bound, kBuild, same, set_tag('X'), false, "",
       "invalid signature format: This signature algorithm is not supported by this implementation", false},
      {"three lines", false, bound, kBuild, same, three_lines, false, "",
       "invalid signature format: Invalid encoding in minisign data", false},
      {"oversized signature line", false, bound, kBuild, same, oversized_line, false, "",
       "invalid signature format: Invalid encoding in minisign data", false},
      {"oversized global signature", false, bound, kBuild, same, oversized_global, false, "",
       "invalid signature format: Invalid encoding in minisign data", false},
      // The tool ignores what follows the fourth line; the published layout has none.
      {"text after the signature", false, bound, kBuild, same, append_line, false, "",
       "invalid signature format: Invalid encoding in minisign data", true},
      // Valid signatures that do not name this release.
      {"other artifact", false, std::string("gpu-zorvane-bench@") + kBuild, kBuild, same, same, false, "",
       "signature is for gpu-zorvane-bench, not gpu-zorvane-worker", true},
      {"older build", false, std::string(kArtifact) + "@" + kOlderBuild, kBuild, same, same, false, "",
       "downgrade refused: signed gpu-zorvane-worker build " + kOlderBuild + " is older than " + kBuild, true},
      {"not bound", false, "signed by \"ops\"\\x", kBuild, same, same, false, "",
       "signature is not bound to a release (trusted comment \"signed by \\\"ops\\\"\\\\x\")", true},
      {"uppercase commit", false, std::string(kArtifact) + "@20260315120000-0123456789ABCDEF0123456789abcdef01234567",
       kBuild, same, same, false, "",
       "signature binds no build id (trusted comment \"gpu-zorvane-worker@20260315120000-"
       "0123456789ABCDEF0123456789abcdef01234567\")",
       true},
      {"short timestamp", false, std::string(kArtifact) + "@2026031512000-" + kCommit, kBuild, same, same, false, "",
       "signature binds no build id (trusted comment \"gpu-zorvane-worker@2026031512000-" + kCommit + "\")", true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string signature = c.signature_edit(sign(kBytes, c.comment, c.legacy));
    std::string artifact = c.artifact_edit(kBytes);
    const std::string& key = c.foreign_key ? foreign_key_ : own_key_;
    EXPECT_EQ(tool_accepts(key, artifact, signature), c.tool_verdict);
    auto r = verify_signed_artifact(key, artifact, signature, kArtifact, c.min_build);
    // The digest alone, fed in two pieces, gives the same verdict and text wherever
    // the signature is prehashed; a legacy one cannot pass without the bytes.
    Blake2b512Stream stream;
    // The 33 bytes go in as 16 and 17, so a stream that lost its state between updates would give
    // another digest.
    stream.update(std::string_view(artifact).substr(0, artifact.size() / 2));
    stream.update(std::string_view(artifact).substr(artifact.size() / 2));
    auto digest = stream.finish();
    ASSERT_TRUE(digest);
    auto from_digest = verify_signed_digest(key, *digest, signature, kArtifact, c.min_build);
    // A refusal over the bytes must be the same refusal over the digest, for legacy signatures
    // too. What is left for the other branch is a legacy signature that the bytes did satisfy.
    if (signature_is_prehashed(signature) || !r) {
      ASSERT_EQ(bool(from_digest), bool(r));
      if (r) {
        EXPECT_EQ(*from_digest, *r);
      } else {
        EXPECT_EQ(from_digest.error(), r.error());
      }
    } else {
      EXPECT_TRUE(c.legacy);
      ASSERT_FALSE(from_digest);
      EXPECT_EQ(from_digest.error(), "signature verification failed");
    }
    if (c.expected_error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->artifact, kArtifact);
      EXPECT_EQ(r->build, c.expected_build);
    } else {
      ASSERT_FALSE(r) << "accepted build " << r->build;
      EXPECT_EQ(r.error(), c.expected_error);
    }
  }
}

// The signature is genuine throughout, so each refusal must come from the key.
TEST_F(MinisignRelease, RefusesAnUnusablePublicKeyBeforeLookingAtTheSignature) {
  std::string signature = sign(kBytes, std::string(kArtifact) + "@" + kBuild, false);
  std::string raw = unbase64(own_key_);
  std::string wrong_tag = raw;
  wrong_tag[0] = 'X';
  std::string prehashed_tag = raw;
  prehashed_tag[1] = 'D';
  struct KeyCase {
    const char* name;
    std::string key;
    std::string error;  // empty: the key is usable
  };
  // The 52-character key is still whole base64 groups and fails by its length. The next two keep
  // all 56 characters and fail by one bad character each.
  const std::vector<KeyCase> cases = {
      {"too short", own_key_.substr(0, 52), "embedded public key invalid: Invalid encoding in minisign data"},
      {"not base64", own_key_.substr(0, 55) + "!", "embedded public key invalid: Invalid encoding in minisign data"},
      {"blank inside", own_key_.substr(0, 20) + " " + own_key_.substr(21),
       "embedded public key invalid: Invalid encoding in minisign data"},
      {"other algorithm", base64(wrong_tag), "embedded public key invalid: Unexpected signature algorithm"},
      {"second tag byte D", base64(prehashed_tag), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_signed_artifact(c.key, kBytes, signature, kArtifact, kBuild);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // The tool is consulted for refused keys alone; no agreement is claimed for the key with the
      // second tag byte "D".
      EXPECT_FALSE(tool_accepts(c.key, kBytes, signature));
    }
  }
}

// The start-up log names the trusted key as the tool names it: an operator
// compares the two to know which release key a node trusts.
TEST_F(MinisignRelease, KeyIdIsTheOneTheToolShows) {
  for (const std::string name : {"own", "foreign"}) {
    SCOPED_TRACE(name);
    const std::string comment = lines_of(*read_file(dir_ / (name + ".pub"))).at(0);
    const std::string prefix = "untrusted comment: minisign public key ";
    // rfind with position 0 can match at the start alone, so this is a starts-with test; what
    // follows the prefix is the id.
    ASSERT_EQ(comment.rfind(prefix, 0), 0u) << comment;
    EXPECT_EQ(minisign_key_id(public_key(name)), comment.substr(prefix.size()));
  }
  // Ids the generated keys only sometimes have: the tool drops leading zeros.
  struct IdCase {
    std::string bytes;  // the id as the key holds it, least significant byte first
    std::string shown;
  };
  // The first id is read backwards as 0D 89 58 EC 52 CA D3 C3 and loses one leading digit, not a
  // whole byte. An id of zeros still shows one "0". The explicit length of 8 keeps the NUL bytes
  // in the second id.
  const IdCase ids[] = {
      {std::string("\xC3\xD3\xCA\x52\xEC\x58\x89\x0D", 8), "D8958EC52CAD3C3"},
      {std::string("\xAB\x00\x00\x00\x00\x00\x00\x00", 8), "AB"},
      {std::string(8, '\0'), "0"},
      {std::string(8, '\xFF'), "FFFFFFFFFFFFFFFF"},
  };
  const std::string raw = unbase64(own_key_);
  for (const auto& c : ids) {
    SCOPED_TRACE(c.shown);
    // Bytes 2 to 9 hold the id. Tag and key material stay as generated, so the expected text
    // depends on the spliced id alone.
    EXPECT_EQ(minisign_key_id(base64(raw.substr(0, 2) + c.bytes + raw.substr(10))), c.shown);
  }
  // A key cut to 39 bytes still contains the id, yet yields none: the whole key has to decode
  // first.
  EXPECT_EQ(minisign_key_id(own_key_.substr(0, 52)), std::nullopt);
  EXPECT_EQ(minisign_key_id(""), std::nullopt);
}
