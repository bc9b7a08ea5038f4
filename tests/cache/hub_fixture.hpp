// Small hub-layout trees for the cache and weights tests: content in
// "blobs/<sha>", snapshot files as relative links "../../blobs/<sha>" (or deeper
// for nested paths), refs holding the revision.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace gpuz::test {

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

inline void write_text(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Adds one file to the snapshot of `revision`: its content as a blob, the snapshot
// entry a relative link to it.
inline void add_linked_file(const std::filesystem::path& repo, const std::string& revision, const std::string& rel,
                            const std::string& content) {
  std::string sha = sha256_hex(content);
  write_text(repo / "blobs" / sha, content);
  std::filesystem::path link = repo / "snapshots" / revision / rel;
  std::filesystem::create_directories(link.parent_path());
  std::string up = "../../";
  for (char c : rel) {
    if (c == '/') up += "../";
  }
  std::filesystem::remove(link);
  std::filesystem::create_symlink(up + "blobs/" + sha, link);
}

}  // namespace gpuz::test
