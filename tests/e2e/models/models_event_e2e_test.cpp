// Outside changes of a connected daemon's primary cache, seen from the test
// controller: a repository a shell copies in arrives as one "worker:models_event"
// with the reason "external", its deletion as one with the reason "removed", each
// after two quiet seconds.
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/modules/module_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using gpuz::test::keys_of;

namespace {

// Reads the controller's whole record anew on each call, so a caller that polls it sees the events
// that have arrived since.
std::vector<test::ControllerFrame> models_events(const test::TestController& ctl) {
  return test::frames_of_type(test::received_frames(ctl, 0), "worker:models_event");
}

// The node id the daemon registered with (its enrolled identity's).
std::string registered_node_id(const test::TestController& ctl) {
  // The placeholder makes the nodeId comparison fail with a readable text; indexing an empty list
  // would be undefined behaviour.
  auto registers = test::frames_of_type(test::received_frames(ctl), "worker:register");
  return registers.empty() ? "(no worker:register seen)" : registers[0].msg["payload"]["nodeId"].get<std::string>();
}

// Wall-clock seconds, because the test subtracts this from a frame's `t`; a steady clock would
// have no common zero with it.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}


}  // namespace

TEST(ModelsEventDaemon, OutsideChangesOfThePrimaryCacheBecomeModelsEvents) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({Json::array({{{"hold", true}}})});
  test::TestController ctl(o);
  // Declared after the controller, so when an ASSERT returns early the daemon is destroyed first,
  // while its controller still exists.
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "models-e2e", {},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME"},
                              daemon);
  ASSERT_TRUE(daemon);
  // The copy must not start before the watch does: a repository already there when watching begins
  // would not be an outside change.
  ASSERT_TRUE(daemon->wait_for_err("watching primary model hub", 180'000)) << daemon->err() << ctl.log();
  EXPECT_TRUE(models_events(ctl).empty()) << "nothing changed yet";

  // Takes the time after the script has ended, so it is slightly later than the last change on
  // disk. The quiet period counts from that change, which is why the checks below ask for 1.9
  // seconds and not 2.
  auto shell = [](const std::string& script) {
    test::ProcessOptions opts;
    opts.own_netns = false;
    auto r = test::run_process({"sh", "-c", script}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return epoch_now();
  };
  // `n` is the total since the start of the test, not the number of new events. A timeout is not
  // reported here; it shows in the caller's check of the size.
  auto wait_events = [&](std::size_t n) {
    // A slow (loaded) daemon takes longer, only a hung one this long.
    test::wait_until([&] { return models_events(ctl).size() >= n; }, std::chrono::seconds(180));
    std::this_thread::sleep_for(3s);  // room for an event too many
    return models_events(ctl);
  };
  const std::string rev(40, 'e');
  const std::string repo = (cache / "hub" / "models--org--e2e").string();
  // With `set -e` a failing step fails the whole script; otherwise only the status of the last
  // `touch` would count. `printf` adds no newline, so refs/main holds 40 bytes and config.json 2,
  // the 42 expected below. The empty lock file lies beside the repository folder.
  const double copied = shell("set -e; mkdir -p " + repo + "/refs " + repo + "/snapshots/" + rev + "; printf " + rev +
                              " > " + repo + "/refs/main; printf '{}' > " + repo + "/snapshots/" + rev +
                              "/config.json; touch " + repo + ".gpuz.lock");
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u) << daemon->err();
  // Refers into `events`, which is assigned again after the removal, so it must not be read past
  // that point.
  const Json& added = events[0].msg["payload"];
  EXPECT_EQ(keys_of(added), (std::vector<std::string>{"nodeId", "added", "reason", "truncated"}));
  EXPECT_EQ(added["nodeId"], registered_node_id(ctl));
  EXPECT_EQ(added["reason"], "external");
  EXPECT_EQ(added["truncated"], false);
  EXPECT_FALSE(events[0].msg.contains("requestId"));
  ASSERT_EQ(added["added"].size(), 1u);
  // Comparing the dumped text also checks the order of the keys and the number types: 0.0 and 0
  // print differently.
  EXPECT_EQ(added["added"][0].dump(), Json({{"hfRepo", "org/e2e"},
                                            {"revision", rev},
                                            {"sizeGb", 0.0},
                                            {"sizeBytes", 42},  // the whole repository folder
                                            {"disk", "primary"}})
                                          .dump());
  EXPECT_GE(events[0].t - copied, 1.9) << "sent before two quiet seconds";

  const double removed_at = shell("rm -rf " + repo + " " + repo + ".gpuz.lock");
  events = wait_events(2);
  ASSERT_EQ(events.size(), 2u) << daemon->err();
  const Json& removed = events[1].msg["payload"];
  EXPECT_EQ(keys_of(removed), (std::vector<std::string>{"nodeId", "removed", "reason", "truncated"}));
  EXPECT_EQ(removed["reason"], "removed");
  EXPECT_EQ(removed["removed"].dump(), Json::array({{{"hfRepo", "org/e2e"}, {"revision", rev}, {"disk", "primary"}}}).dump());
  EXPECT_GE(events[1].t - removed_at, 1.9);
  // The daemon is stopped before its root is deleted, so it does not work in folders that are
  // vanishing.
  daemon->signal(SIGTERM);
  daemon->wait(15'000);
  daemon.reset();
  fs::remove_all(root);
}
