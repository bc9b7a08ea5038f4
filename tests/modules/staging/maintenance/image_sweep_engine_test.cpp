// The unused-image sweep against the run's real engine: images dated years back
// or made just now, use markers of yesterday and of last month,
// containers that were created and never started, an image without a tag.
#include "modules/staging/maintenance/eviction.hpp"

#include "base/task.hpp"
#include "workloads/docker_client.hpp"
#include "workloads/image_use.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kYearsAgo = 981173106;  // 2001-02-03

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void mark_used(const fs::path& runtime_dir, const std::string& tag, std::int64_t at) {
  touch_image_use_marker(runtime_dir, tag);
  struct timeval tv[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::utimes(image_use_marker_path(runtime_dir, tag).c_str(), tv), 0);
}

// Removes, however the test ends, the containers and images it made, and any
// dated image an earlier run left behind.
struct EngineLeftovers {
  const test::TestEngine& engine;
  std::vector<std::string> containers;
  std::vector<std::string> references;
  void clear() {
    for (const auto& c : containers) engine.docker({"rm", "-f", c});
    for (const auto& r : references) engine.docker({"rmi", "-f", r});
    auto dated = engine.docker({"images", "-q", "--no-trunc", "--filter", "label=gpuz-test-dated"});
    std::istringstream ids(dated.out);
    for (std::string id; std::getline(ids, id);)
      if (!id.empty()) engine.docker({"rmi", "-f", id});
  }
  ~EngineLeftovers() { clear(); }
};

TEST(ImageSweepRealEngine, RemovesOnlyTaggedImagesUnusedForTheDays) {
  GPUZ_REQUIRE_ENGINE(engine);
  test::EngineSweepLock only_sweeper(engine);
  test::TempDir dir;
  test::ContextFixture fx;
  ModuleContext c = *fx.ctx;
  c.config.paths.runtime_dir = dir.path / "run";
  const ModuleContext& ctx = c;
  const fs::path run = ctx.config.paths.runtime_dir;

  const std::string ns = "gpuz-test/sweep-" + std::to_string(::getpid());
  const std::string dated = ns + "/dated:1";          // created years ago, never used
  const std::string marked_old = ns + "/old-use:1";  // made just now, last used a month ago
  const std::string yesterday = ns + "/yesterday:1";  // created years ago, used yesterday
  const std::string stopped = ns + "/stopped:1";      // created years ago, a stopped container's
  const std::string by_id = ns + "/by-id:1";          // its container was made from the image's ID
  const std::string recent = ns + "/recent:1";        // made just now, never used
  const std::string stopped_box = "sweep-stopped-" + std::to_string(::getpid());
  const std::string by_id_box = "sweep-by-id-" + std::to_string(::getpid());
  EngineLeftovers leftovers{engine, {stopped_box, by_id_box}, {dated, marked_old, yesterday, stopped, by_id, recent}};
  leftovers.clear();

  const std::string work = dir.path.string();
  const std::int64_t now = unix_now();
  const std::string old_use_id = engine.load_dated_image("old-use", now, work);
  const std::string recent_id = engine.load_dated_image("recent", now, work);
  const std::string dated_id = engine.load_dated_image("dated", kYearsAgo, work);
  const std::string yesterday_id = engine.load_dated_image("yesterday", kYearsAgo, work);
  const std::string stopped_id = engine.load_dated_image("stopped", kYearsAgo, work);
  const std::string by_id_id = engine.load_dated_image("by-id", kYearsAgo, work);
  const std::string untagged_id = engine.load_dated_image("untagged", kYearsAgo, work);
  engine.docker_ok({"tag", dated_id, dated});
  engine.docker_ok({"tag", old_use_id, marked_old});
  engine.docker_ok({"tag", yesterday_id, yesterday});
  engine.docker_ok({"tag", stopped_id, stopped});
  engine.docker_ok({"create", "--name", stopped_box, stopped});
  // Made from the short ID, not from the image's tag: the engine lists the
  // container under the image's ID.
  engine.docker_ok({"tag", by_id_id, by_id});
  engine.docker_ok({"create", "--name", by_id_box, by_id_id.substr(7, 12)});
  engine.docker_ok({"tag", recent_id, recent});

  mark_used(run, marked_old, now - 30 * 86400);
  mark_used(run, yesterday, now - 86400);

  const StaleTotals totals = block_on(sweep_unused_engine_images(*test::engine_client(engine), ctx, 7, {}));

  auto exists = [&](const std::string& ref) { return engine.docker({"image", "inspect", ref}).exit_code == 0; };
  EXPECT_FALSE(exists(dated)) << "years old, no container, no use";
  EXPECT_FALSE(exists(dated_id)) << "its only tag went, so the image went";
  EXPECT_FALSE(exists(marked_old)) << "the use marker of a month ago counts, not the recent creation";
  EXPECT_FALSE(exists(old_use_id));
  EXPECT_TRUE(exists(yesterday)) << "used yesterday, kept at 7 days though created years ago";
  EXPECT_TRUE(exists(stopped)) << "a stopped container uses it by tag";
  EXPECT_TRUE(exists(by_id)) << "a stopped container uses it by image ID";
  EXPECT_TRUE(exists(untagged_id)) << "untagged images are left alone";
  EXPECT_TRUE(exists(recent)) << "made just now, never used";
  EXPECT_EQ(totals.removed, 2u);
  EXPECT_GT(totals.freed_bytes, 0u);
  EXPECT_FALSE(fs::exists(image_use_marker_path(run, marked_old)));
  EXPECT_TRUE(fs::exists(image_use_marker_path(run, yesterday)));

  // The controller hears of the engine's images once, after the removals.
  auto m = fx.rx().try_receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "worker:images_event");
  EXPECT_FALSE(fx.rx().try_receive().has_value());
}

}  // namespace
}  // namespace gpuz::modules::staging
