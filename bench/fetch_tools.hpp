// The standard tools a staging benchmark is measured against: the files fetched by
// one `curl -Z` run and then hashed by one `openssl dgst -sha256` run.
#pragma once

#include "local_servers.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gpuz::bench {

// The sha256sum of a file, as the tool prints it.
inline std::string sha256_of(const std::filesystem::path& p) {
  const std::filesystem::path out = p.string() + ".sha256";
  if (std::system(fmt::format("sha256sum '{}' > '{}'", p.string(), out.string()).c_str()) != 0) die("sha256sum failed");
  std::ifstream in(out);
  std::string digest;
  in >> digest;
  std::filesystem::remove(out);
  return digest;
}

// Each iteration fetches `urls` into an emptied `out` and hashes them.
inline void curl_then_openssl_dgst(benchmark::State& state, const std::filesystem::path& out,
                                   const std::vector<std::string>& urls, std::uint64_t bytes_per_iteration) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::create_directories(out);
    std::vector<std::string> curl = {"curl", "-s", "-f", "-Z"};
    std::vector<std::string> dgst = {"openssl", "dgst", "-sha256"};
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const std::string to = (out / fmt::format("f{}", i)).string();
      curl.insert(curl.end(), {"-o", to, urls[i]});
      dgst.push_back(to);
    }
    state.ResumeTiming();
    if (!run_tool(curl) || !run_tool(dgst)) {
      state.SkipWithError("curl or openssl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

}  // namespace gpuz::bench
