#include "benchmark/corpus.hpp"

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/text/quote.hpp"
#include "support/controller/release_fixtures.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace gpuz;
using namespace gpuz::benchmark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kCorpus = "{\"prompt\":\"hello\"}\n{\"prompt\":\"world\"}\n";

std::string sha256_of(std::string_view bytes) {
  Digest d;
  d.update(bytes);
  return d.finish_hex();
}

// Answers every download with `body` and notes what was asked.
class RecordingFetcher : public gpuz::selfupdate::ArtifactFetcher {
 public:
  explicit RecordingFetcher(std::string body) : body_(std::move(body)) {}
  awaitable<Result<std::string, gpuz::selfupdate::FetchFailure>> fetch(const std::string& url, std::uint64_t cap,
                                                              Clock::time_point) override {
    urls.push_back(url);
    caps.push_back(cap);
    co_return body_;
  }
  std::vector<std::string> urls;
  std::vector<std::uint64_t> caps;

 private:
  std::string body_;
};

// A download that never ends by itself.
class StalledFetcher : public gpuz::selfupdate::ArtifactFetcher {
 public:
  awaitable<Result<std::string, gpuz::selfupdate::FetchFailure>> fetch(const std::string&, std::uint64_t,
                                                              Clock::time_point) override {
    started = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(use_awaitable);
    co_return std::string("too late");
  }
  bool started = false;
};

class PromptCorpus : public ::testing::Test {
 protected:
  fs::path root(int i) const { return tmp_.path / fmt::format("root{}", i); }
  std::string hash() const { return sha256_of(kCorpus); }
  std::string prefix() const { return hash().substr(0, 16); }

  CorpusRequest request(std::string sha256, std::string profile = "chat") const {
    CorpusRequest r;
    r.load_profile = std::move(profile);
    r.spec.sha256 = std::move(sha256);
    r.roots = {root(1), root(2)};
    return r;
  }

  void place(int i, const std::string& bytes, const std::string& profile = "chat") const {
    fs::create_directories(root(i) / prefix());
    ASSERT_TRUE(write_file_atomic(root(i) / prefix() / (profile + ".jsonl"), bytes, 0644));
  }

  static std::optional<Result<fs::path, std::string>> stage(const CorpusRequest& r, CorpusCancelled cancelled = {}) {
    return block_on([&]() -> awaitable<std::optional<Result<fs::path, std::string>>> {
      co_return co_await stage_corpus(r, cancelled);
    }());
  }
  static std::string outcome(const CorpusRequest& r) {
    auto s = stage(r);
    if (!s) return "cancelled";
    return *s ? "dir " + (*s)->string() : "error: " + s->error();
  }

  test::TempDir tmp_;
};

}  // namespace

TEST_F(PromptCorpus, RefusesAMalformedHashOrProfileBeforeAnyRead) {
  const std::string h = hash();
  struct Case {
    std::string sha256;
    std::string profile;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {h.substr(0, 63), "chat", "controller sent a malformed corpus sha256 (\"" + h.substr(0, 63) + "\")"},
      {h + "0", "chat", "controller sent a malformed corpus sha256 (\"" + h + "0\")"},
      {"g" + h.substr(1), "chat", "controller sent a malformed corpus sha256 (\"g" + h.substr(1) + "\")"},
      {"\t" + h.substr(1) + "\"", "chat", "controller sent a malformed corpus sha256 (\"\\t" + h.substr(1) + "\\\"\")"},
      {"", "chat", "controller sent a malformed corpus sha256 (\"\")"},
      {h, "Chat", "invalid corpus profile name (\"Chat\")"},
      {h, "a-b", "invalid corpus profile name (\"a-b\")"},
      {h, "a.b", "invalid corpus profile name (\"a.b\")"},
      {h, "a b", "invalid corpus profile name (\"a b\")"},
      {h, "", "invalid corpus profile name (\"\")"},
      {h, "../x", "invalid corpus profile name (\"../x\")"},
      {h, " chat", "invalid corpus profile name (\" chat\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto fetcher = std::make_shared<RecordingFetcher>(kCorpus);
    CorpusRequest r = request(c.sha256, c.profile);
    r.release_base = "https://controller/api/releases";
    r.fetcher = fetcher;
    EXPECT_EQ(outcome(r), "error: " + c.expected);
    EXPECT_TRUE(fetcher->urls.empty());
    EXPECT_FALSE(fs::exists(root(1)));
  }
}

TEST_F(PromptCorpus, ALocalCopyWithTheRightHashIsUsedWithoutARequest) {
  test::ReleaseEndpoint endpoint({});
  struct Case {
    const char* name;
    std::string sha256;
    std::string profile;
    int copy_in;
  };
  std::string upper = hash();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& c : std::vector<Case>{
           {"in the first root", hash(), "chat", 1},
           {"in the second root", hash(), "chat", 2},
           {"hash in upper case with blanks around", "  " + upper + "\n", "chat", 1},
           {"profile of letters, digits and underscores", hash(), "long_ctx_2", 2},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root(1));
    fs::remove_all(root(2));
    place(c.copy_in, kCorpus, c.profile);
    CorpusRequest r = request(c.sha256, c.profile);
    r.release_base = endpoint.base();
    r.fetcher = endpoint.fetcher();
    EXPECT_EQ(outcome(r), "dir " + (root(c.copy_in) / prefix()).string());
  }
  EXPECT_EQ(endpoint.connections(), 0);
}

TEST_F(PromptCorpus, AWrongCopyIsReplacedByTheDownload) {
  test::ReleaseEndpoint endpoint({{"/api/releases/corpus/chat.jsonl", kCorpus}});
  place(1, "a damaged copy\n");
  // A FIFO under the name in the second root is passed over, not waited on.
  fs::create_directories(root(2) / prefix());
  ASSERT_EQ(::mkfifo((root(2) / prefix() / "chat.jsonl").c_str(), 0600), 0);
  CorpusRequest r = request(hash());
  r.release_base = endpoint.base();
  r.fetcher = endpoint.fetcher();
  EXPECT_EQ(outcome(r), "dir " + (root(1) / prefix()).string());
  EXPECT_EQ(test::slurp(root(1) / prefix() / "chat.jsonl"), kCorpus);
  EXPECT_EQ(endpoint.requests(), std::vector<std::string>{"/api/releases/corpus/chat.jsonl"});
  // Only the corpus itself is left: the temporary was renamed over it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root(1) / prefix())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"chat.jsonl"});
  // The next staging finds it.
  EXPECT_EQ(outcome(r), "dir " + (root(1) / prefix()).string());
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST_F(PromptCorpus, DownloadFailures) {
  test::ReleaseEndpoint endpoint({{"/api/releases/corpus/chat.jsonl", kCorpus},
                                  {"/api/releases/corpus/other.jsonl", "something else\n"}});
  const std::string url = endpoint.base() + "/corpus/chat.jsonl";
  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::uint64_t> size;
    bool endpoint;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"size smaller than the file", "chat", kCorpus.size() - 1, true,
            fmt::format("download {}: body announces {} bytes, cap is {}", url, kCorpus.size(), kCorpus.size() - 1)},
           {"size equal to the file", "chat", kCorpus.size(), true, "dir " + (root(1) / prefix()).string()},
           {"bytes of another corpus", "other", std::nullopt, true,
            "corpus other.jsonl download hash mismatch (expected " + hash() + ", got " + sha256_of("something else\n") +
                ") — refusing to bench on a divergent corpus"},
           {"no release endpoint", "chat", std::nullopt, false,
            "corpus chat.jsonl not staged locally and no controller release endpoint to fetch it from"},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root(1));
    CorpusRequest r = request(hash(), c.profile);
    r.spec.size = c.size;
    if (c.endpoint) {
      r.release_base = endpoint.base();
      r.fetcher = endpoint.fetcher();
    }
    const std::string got = outcome(r);
    EXPECT_EQ(got, c.expected.starts_with("dir ") ? c.expected : "error: " + c.expected);
  }
}

TEST_F(PromptCorpus, TheDownloadIsCappedAtTheGivenSizeElse64MiB) {
  for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1000}}) {
    fs::remove_all(root(1));
    auto fetcher = std::make_shared<RecordingFetcher>(kCorpus);
    CorpusRequest r = request(hash());
    r.spec.size = size;
    r.release_base = "https://controller:8443/api/releases";
    r.fetcher = fetcher;
    EXPECT_EQ(outcome(r), "dir " + (root(1) / prefix()).string());
    EXPECT_EQ(fetcher->urls, std::vector<std::string>{"https://controller:8443/api/releases/corpus/chat.jsonl"});
    EXPECT_EQ(fetcher->caps, std::vector<std::uint64_t>{size.value_or(67108864)});
  }
}

// No corpus is held above 64 MiB, whatever size the controller names: such a
// size is refused before anything is asked, with the cap in the text.
TEST_F(PromptCorpus, ASizeAboveTheCapIsRefusedBeforeAnyRequest) {
  const std::string url = "https://controller:8443/api/releases/corpus/chat.jsonl";
  struct Case {
    std::uint64_t size;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {67108864, "dir " + (root(1) / prefix()).string()},
           {67108865, "error: download " + url + ": body announces 67108865 bytes, cap is 67108864"},
           {10000000000000ull, "error: download " + url + ": body announces 10000000000000 bytes, cap is 67108864"},
       }) {
    SCOPED_TRACE(c.size);
    fs::remove_all(root(1));
    auto fetcher = std::make_shared<RecordingFetcher>(kCorpus);
    CorpusRequest r = request(hash());
    r.spec.size = c.size;
    r.release_base = "https://controller:8443/api/releases";
    r.fetcher = fetcher;
    EXPECT_EQ(outcome(r), c.expected);
    EXPECT_EQ(fetcher->urls.size(), c.expected.starts_with("dir ") ? 1u : 0u);
  }
}

// A link where the copy or its hash folder should be is never used: the harness
// would read whatever the link names later. A linked copy counts as a wrong one
// and the download's rename replaces the link; a linked folder is refused.
TEST_F(PromptCorpus, ALinkedCopyOrFolderIsNeverUsed) {
  const fs::path elsewhere = tmp_.path / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(write_file_atomic(elsewhere / "chat.jsonl", kCorpus, 0644));
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<fs::path> roots;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the copy is a link",
       [&] {
         fs::create_directories(root(1) / prefix());
         fs::create_symlink(elsewhere / "chat.jsonl", root(1) / prefix() / "chat.jsonl");
       },
       {root(1), root(2)}, "dir " + (root(1) / prefix()).string()},
      {"the hash folder is a link",
       [&] {
         fs::create_directories(root(1));
         fs::create_directory_symlink(elsewhere, root(1) / prefix());
       },
       {root(1), root(2)}, "dir " + (root(2) / prefix()).string()},
      {"the only root's hash folder is a link",
       [&] {
         fs::create_directories(root(1));
         fs::create_directory_symlink(elsewhere, root(1) / prefix());
       },
       {root(1)},
       "error: cannot create " + (root(1) / prefix()).string() + ": a symbolic link stands in its place; remove it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root(1));
    fs::remove_all(root(2));
    c.plant();
    auto fetcher = std::make_shared<RecordingFetcher>(kCorpus);
    CorpusRequest r = request(hash());
    r.roots = c.roots;
    r.release_base = "https://controller/api/releases";
    r.fetcher = fetcher;
    EXPECT_EQ(outcome(r), c.expected);
    EXPECT_EQ(fetcher->urls.size(), 1u) << "the linked copy was taken without a download";
    if (c.expected.starts_with("dir ")) {
      const fs::path kept = fs::path(c.expected.substr(4)) / "chat.jsonl";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept))) << kept;
      EXPECT_EQ(test::slurp(kept), kCorpus);
    }
    // What the link named is untouched, and nothing was written beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"chat.jsonl"});
  }
}

TEST_F(PromptCorpus, UnusableRootsGiveTheLastReason) {
  const fs::path file = tmp_.path / "plain-file";
  ASSERT_TRUE(write_file_atomic(file, "x"));
  const fs::path below_file = file / "corpus";
  struct Case {
    std::vector<fs::path> roots;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {{"/proc", below_file}, "cannot create " + (below_file / prefix()).string() + ": Not a directory"},
           {{below_file, "/proc"}, "cannot create /proc/" + prefix() + ": No such file or directory"},
           {{below_file, root(3)}, "dir " + (root(3) / prefix()).string()},
           {{}, "no corpus dir candidate"},
       }) {
    auto fetcher = std::make_shared<RecordingFetcher>(kCorpus);
    CorpusRequest r = request(hash());
    r.roots = c.roots;
    r.release_base = "https://controller/api/releases";
    r.fetcher = fetcher;
    EXPECT_EQ(outcome(r), c.expected.starts_with("dir ") ? c.expected : "error: " + c.expected);
  }
}

TEST_F(PromptCorpus, CancellationDropsOnlyADownloadInProgress) {
  auto cancelled_now = []() -> awaitable<void> { co_return; };
  auto stalled = std::make_shared<StalledFetcher>();
  CorpusRequest r = request(hash());
  r.release_base = "https://controller/api/releases";
  r.fetcher = stalled;
  EXPECT_FALSE(stage(r, cancelled_now));
  EXPECT_TRUE(stalled->started);
  EXPECT_FALSE(fs::exists(root(1)));

  // A local copy is read to its end however early the cancellation comes.
  place(2, kCorpus);
  auto s = stage(r, cancelled_now);
  ASSERT_TRUE(s);
  ASSERT_TRUE(*s) << s->error();
  EXPECT_EQ(**s, root(2) / prefix());
}

TEST(PromptCorpusRoots, ReadFromTheEnvironment) {
  test::EnvGuard env;
  env.unset("GPUZ_BENCH_CORPUS_DIR");
  EXPECT_EQ(corpus_roots_from_env("/run/gz"),
            (std::vector<fs::path>{"/var/lib/gpu-zorvane/prompt-corpus", "/run/gz/prompt-corpus"}));
  env.set("GPUZ_BENCH_CORPUS_DIR", "");
  EXPECT_EQ(corpus_roots_from_env("/run/gz").size(), 2u);
  env.set("GPUZ_BENCH_CORPUS_DIR", "/srv/corpora");
  EXPECT_EQ(corpus_roots_from_env("/run/gz"), std::vector<fs::path>{"/srv/corpora"});
}
