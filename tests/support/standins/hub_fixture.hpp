// Small model trees for the tests: hub-layout repositories (content in
// "blobs/<sha>", snapshot files as relative links "../../blobs/<sha>" or deeper
// for nested paths, "refs/main" holding the revision), GGUF shard names and
// folders of raw weights.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz::test {

// Empty files "{prefix}000000", "{prefix}000001", ... below `dir`, numbers `from`
// to `to` - 1: a folder past a file limit without the bytes of one.
inline void write_empty_files(const std::filesystem::path& dir, std::size_t from, std::size_t to,
                              const std::string& prefix = "f") {
  for (std::size_t i = from; i < to; ++i) {
    const std::filesystem::path p = dir / fmt::format("{}{:06}", prefix, i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
  }
}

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

// (relative path, content) of one file of a model tree.
using TreeFiles = std::vector<std::pair<std::string, std::string>>;

// "models--" and the id with "/" turned into "--".
inline std::string hub_repo_dir(const std::string& repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A complete repository below `hub`: "refs/main" naming `revision` and each file
// of the snapshot a relative link to its blob. Gives the repository directory.
inline std::filesystem::path make_hub_repo(const std::filesystem::path& hub, const std::string& repo_id,
                                           const std::string& revision, const TreeFiles& files) {
  std::filesystem::path repo = hub / hub_repo_dir(repo_id);
  write_text(repo / "refs" / "main", revision);
  std::filesystem::create_directories(repo / "snapshots" / revision);
  for (const auto& [rel, content] : files) add_linked_file(repo, revision, rel, content);
  return repo;
}

// "{stem}-0000i-of-0000n.gguf" for i in 1..n.
inline std::vector<std::string> gguf_shard_names(const std::string& stem, int count) {
  std::vector<std::string> out;
  char buf[32];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(buf, sizeof buf, "-%05d-of-%05d.gguf", i, count);
    out.push_back(stem + buf);
  }
  return out;
}

// Plain files (no links) below `dir`, parents created.
inline void write_raw_folder(const std::filesystem::path& dir, const TreeFiles& files) {
  std::filesystem::create_directories(dir);
  for (const auto& [rel, content] : files) write_text(dir / rel, content);
}

}  // namespace gpuz::test
