// Downloads one file the way a model staging does, for tests that kill it mid-way
// and run it again:
//   download_driver URL DEST SIZE CONNECTIONS
// CONNECTIONS is the operation's budget; 1 fetches the file as one stream. Prints
// "digest <hex>" or "no digest" and exits 0, or prints the failure and exits 1.
#include "base/runtime.hpp"
#include "fetch/chunked.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace gpuz;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: download_driver URL DEST SIZE CONNECTIONS\n");
    return 2;
  }
  fetch::DownloadSource source;
  source.url = argv[1];
  fetch::DownloadTarget target;
  target.path = argv[2];
  target.size = std::strtoull(argv[3], nullptr, 10);
  auto budget = std::make_shared<fetch::ConnectionBudget>(std::strtoull(argv[4], nullptr, 10));
  fetch::TransferObserver observer;
  auto result = block_on(fetch::download_ranged_parts(source, target, budget, observer));
  if (!result) {
    std::printf("failed: %s\n", result.error().display().c_str());
    return 1;
  }
  if (*result) {
    std::printf("digest %s\n", (*result)->c_str());
  } else {
    std::printf("no digest\n");
  }
  return 0;
}
