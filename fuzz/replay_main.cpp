// Runs a fuzz target over every file of its corpus (the seeds and every reproducer
// kept from earlier runs), as an ordinary test: an input that once crashed a
// parser crashes this program until the parser is fixed.
//
//   replay_corpus <target> <corpus folder or file>...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using ReplayEntry = int (*)(const std::uint8_t* data, std::size_t size);

// Each target's entry point, under the name the build gave it.
#define GPUZ_REPLAY_TARGET(name) extern "C" int gpuz_replay_##name(const std::uint8_t* data, std::size_t size);
#include "replay_targets.inc"
#undef GPUZ_REPLAY_TARGET

namespace {

struct ReplayTarget {
  std::string_view name;
  ReplayEntry entry;
};

constexpr ReplayTarget kTargets[] = {
#define GPUZ_REPLAY_TARGET(name) {#name, &gpuz_replay_##name},
#include "replay_targets.inc"
#undef GPUZ_REPLAY_TARGET
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  ReplayEntry entry = nullptr;
  if (argc > 1) {
    for (const auto& t : kTargets) {
      if (t.name == argv[1]) entry = t.entry;
    }
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <corpus>...; targets:", argv[0]);
    for (const auto& t : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::recursive_directory_iterator(argv[i])) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::is_regular_file(argv[i], ec)) {
      files.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
      return 2;
    }
  }
  // A corpus that went missing must not pass as an empty run.
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files given\n");
    return 2;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s (%zu bytes)\n", f.c_str(), bytes.size());
    entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", files.size());
  return 0;
}
