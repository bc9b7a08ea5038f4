// The prompt corpus of a run: a byte-exact local copy of the JSONL file the
// controller names by its SHA-256, found in a local directory or downloaded from
// the controller's release endpoint, and handed to the harness as a directory. A
// copy whose hash differs is never used; a download replaces it.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "benchmark/payloads.hpp"
#include "selfupdate/release.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::benchmark {

inline constexpr std::uint64_t kCorpusDefaultCap = 67108864;  // 64 MiB

// "GPUZ_BENCH_CORPUS_DIR" alone when set (non-empty UTF-8), else
// "/var/lib/gpu-zorvane/prompt-corpus" then "{runtime_dir}/prompt-corpus".
std::vector<std::filesystem::path> corpus_roots_from_env(const std::filesystem::path& runtime_dir);

struct CorpusRequest {
  std::string load_profile;  // names the file "{profile}.jsonl"
  CorpusSpec spec;
  std::vector<std::filesystem::path> roots;
  std::optional<std::string> release_base;
  std::shared_ptr<gpuz::selfupdate::ArtifactFetcher> fetcher;
};

// Completes when the session is cancelled.
using CorpusCancelled = std::function<awaitable<void>()>;

// Makes sure the corpus lies in "{root}/{first 16 hash digits}/{profile}.jsonl" of
// one root and gives that directory, or the operator text of the failure. Neither
// the hash directory nor the file may be a link: a linked copy counts as a wrong
// one, and a size above 64 MiB is refused before any download. Only the
// download is given up when `cancelled` completes first (then nothing is given);
// reading a local copy and storing a download always run to their end.
awaitable<std::optional<Result<std::filesystem::path, std::string>>> stage_corpus(const CorpusRequest& request,
                                                                                 CorpusCancelled cancelled = {});

// Whether the copy in `dir` (a directory `stage_corpus` gave) still hashes to the
// corpus `request` names: a copy rewritten after its staging is never measured on.
// Reads the whole file; call it on the blocking pool.
bool corpus_copy_intact(const CorpusRequest& request, const std::filesystem::path& dir);


}  // namespace gpuz::benchmark
