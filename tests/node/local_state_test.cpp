/*
 * Pins down the worker state record end to end: where its file lives, which files load, what bytes
 * and mode a save leaves, and how stored LED entries turn back into effect requests. The file
 * tests work in a temporary directory and feed exact text in, then compare exact text or error
 * messages out, so a change of wording or key order fails here. Loading keeps LED entries as raw
 * JSON values. They are judged later in two stages, conversion to a persisted record and then
 * restoring, and the LED tests follow that path in both directions.
 */
#include "node/local_state.hpp"

#include "base/files.hpp"
#include "config.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gpuz;
namespace fs = std::filesystem;
using json::Value;

namespace {

// Folds a load into one string, "ok" or the error text, so that success and failure can share a
// table column and a mismatch prints the actual message.
std::string load_outcome(const fs::path& path) {
  auto s = load_worker_state(path);
  if (!s) return s.error().message();
  return "ok";
}

}  // namespace

TEST(WorkerStatePath, LivesBesideTheManifest) {
  EXPECT_EQ(worker_state_path("/srv/cfg/m.json"), "/srv/cfg/worker-state.json");
  EXPECT_EQ(worker_state_path("/etc/gpu-zorvane/manifest.json"), "/etc/gpu-zorvane/worker-state.json");
  // A bare file name has no directory to sit beside, so the path falls back to the default
  // configuration directory instead of the working directory.
  EXPECT_EQ(worker_state_path("manifest.json"), "/etc/gpu-zorvane/worker-state.json");
  ::setenv("GPUZ_MANIFEST_PATH", "/srv/node/custom.json", 1);
  // The variable is read on each call, not cached. It is process-wide, so it is unset again before
  // the last check, which then sees the default.
  EXPECT_EQ(worker_state_path(read_node_paths().manifest_path), "/srv/node/worker-state.json");
  ::unsetenv("GPUZ_MANIFEST_PATH");
  EXPECT_EQ(worker_state_path(read_node_paths().manifest_path), "/etc/gpu-zorvane/worker-state.json");
}

TEST(WorkerStateFile, LoadRefusesWhatIsNotAVersionOneRecord) {
  test::TempDir dir;
  auto path = dir.path / "worker-state.json";
  // A file that does not exist is not an error: it loads as an empty state.
  EXPECT_EQ(load_outcome(path), "ok");
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Columns count from 1 and show where parsing stopped. In {"version":1} x the object fills
  // columns 1 to 13, so the stray x is at 15. A wrong type is reported at the start of the value,
  // an unknown or repeated key just after the key, and a missing field at the closing brace,
  // column 24 in the fourth case.
  std::vector<Case> cases = {
      {R"({"version":1})", "ok"},
      {R"({"version":1,"localModelsPath":null,"ledEffects":[]})", "ok"},
      {R"({"version":2})", "unsupported worker state version 2"},
      {R"({"localModelsPath":"/m"})", "missing field `version` at line 1 column 24"},
      {R"({"version":1,"colour":"red"})", "unknown field `colour`, expected one of `version`, `localModelsPath`, "
                                          "`ledEffects` at line 1 column 22"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 23"},
      {R"({"version":1,"ledEffects":{}})", "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 12"},
      {R"({"version":1} x)", "trailing characters at line 1 column 15"},
      {"{\"version\":1,\"localModelsPath\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case replaces the previous one at the same path, so the outcome depends on the text
    // alone.
    ASSERT_TRUE(write_file_atomic(path, c.text, 0600));
    EXPECT_EQ(load_outcome(path), c.outcome) << c.text;
  }
  // What is not a regular file is refused before anything is read from it.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(load_outcome(path), "not a regular file");
}

TEST(WorkerStateFile, APlantedFifoLinkOrHugeFileIsALoadErrorNotAHang) {
  test::TempDir dir;
  auto path = dir.path / "worker-state.json";
  const std::string remembered = R"({"version":1,"localModelsPath":"/elsewhere"})";
  auto real = dir.path / "real.json";
  ASSERT_TRUE(write_file_atomic(real, remembered, 0600));
  // Shows that the target loads by its own name, so the refusal through the link below can only
  // come from the link.
  ASSERT_EQ(load_outcome(real), "ok");

  // A FIFO with no writer: a blocking open would wait for one forever.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_outcome(path), "not a regular file");
  fs::remove(path);

  // A link is not followed, even to a valid state.
  fs::create_symlink(real, path);
  // This is the system's text for ELOOP, which an open that refuses to follow links gives.
  EXPECT_EQ(load_outcome(path), "Too many levels of symbolic links");
  fs::remove(path);

  // Far beyond any real state: refused without being read into memory.
  ASSERT_TRUE(write_file_atomic(path, R"({"version":1,"localModelsPath":")" + std::string(5u << 20, 'a') + "\"}", 0600));
  // The limit is 4 MiB (4 << 20). The path value alone is 5 << 20 = 5242880 bytes, so the file is
  // over it although its JSON is well formed.
  EXPECT_EQ(load_outcome(path), "larger than the limit of 4194304 bytes");

  // A refused file is left as it was by a read-modify-write.
  const auto before = fs::file_size(path);
  // The update has to load before it can change anything, so the load error ends it and the new
  // path is never saved.
  EXPECT_FALSE(update_worker_state(path, [](WorkerLocalState& s) { s.localModelsPath = "/x"; }).ok());
  EXPECT_EQ(fs::file_size(path), before);
}

TEST(WorkerStateFile, SavesPrettyOwnerOnlyTextEndingInANewline) {
  test::TempDir dir;
  // The "nested" directory does not exist yet, so the first save must also create the parent.
  auto path = dir.path / "nested" / "worker-state.json";
  WorkerLocalState s;
  ASSERT_TRUE(save_worker_state(path, s));
  // An unset path and an empty effect list are left out, not written as null or [].
  EXPECT_EQ(*read_file(path), "{\n  \"version\": 1\n}\n");
  s.localModelsPath = "/models";
  s.ledEffects.push_back(Value{{"pciBdf", "0000:01:00.0"}});
  ASSERT_TRUE(save_worker_state(path, s));
  EXPECT_EQ(*read_file(path),
            "{\n  \"version\": 1,\n  \"localModelsPath\": \"/models\",\n  \"ledEffects\": [\n    {\n      \"pciBdf\": "
            "\"0000:01:00.0\"\n    }\n  ]\n}\n");
  EXPECT_EQ(test::mode_of(path), 0600u);
  auto back = load_worker_state(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(worker_state_equals(*back, s));
  // The temporary sibling must be gone after a successful save.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // Saving needs a directory in the path. Unlike worker_state_path, it does not fall back to a
  // default for a bare name.
  EXPECT_EQ(save_worker_state("worker-state.json", s).error().message(), "worker state path has no parent");
}

TEST(WorkerStateFile, ReadModifyWriteWritesOnlyChangesOrAFileThatIsNotPrivate) {
  test::TempDir dir;
  auto path = dir.path / "worker-state.json";
  auto set_path = [](WorkerLocalState& s) { s.localModelsPath = "/m"; };
  auto nothing = [](WorkerLocalState&) {};
  // No file: the unchanged empty state is still written, since a missing file is not owner-only.
  EXPECT_EQ(*update_worker_state(path, nothing), true);
  // The returned value tells whether the file was written. The file now exists, is private and
  // already holds this state, so nothing is written.
  EXPECT_EQ(*update_worker_state(path, nothing), false);
  EXPECT_EQ(*update_worker_state(path, set_path), true);
  EXPECT_EQ(*update_worker_state(path, set_path), false);
  ::chmod(path.c_str(), 0644);
  // The content is the same as before; the 0644 mode alone forces the rewrite, which brings the
  // file back to 0600.
  EXPECT_EQ(*update_worker_state(path, set_path), true);
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(*update_worker_state(path, set_path), false);
  // A file that does not load stops the writer; nothing of it is touched.
  ASSERT_TRUE(write_file_atomic(path, R"({"version":2,"ledEffects":["keep me"]})", 0600));
  auto refused = update_worker_state(path, set_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported worker state version 2");
  // Compared byte for byte: a rewrite would at least have changed the layout, since saves are
  // pretty-printed.
  EXPECT_EQ(*read_file(path), R"({"version":2,"ledEffects":["keep me"]})");
}

TEST(WorkerStateFile, TheTemporarySiblingIsNeverFollowedOrShared) {
  test::TempDir dir;
  auto path = dir.path / "worker-state.json";
  auto temp = dir.path / "worker-state.json.tmp";
  auto victim = dir.path / "victim";
  // The mode is 0644 on purpose, so that a save which tightened permissions through a link would
  // show up below.
  ASSERT_TRUE(write_file_atomic(victim, "precious", 0644));
  WorkerLocalState s;

  fs::create_symlink(victim, temp);
  auto linked = save_worker_state(path, s);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(*read_file(victim), "precious");
  // A save that fails at the temporary file must not leave a state file behind.
  EXPECT_FALSE(fs::exists(path));
  fs::remove(temp);

  // A hard link is no symbolic link, so refusing to follow links does not catch it. The link count
  // does: the victim now has two names.
  fs::create_hard_link(victim, temp);
  auto hard = save_worker_state(path, s);
  ASSERT_FALSE(hard);
  EXPECT_NE(hard.error().message().find("must be a singly-linked regular file"), std::string::npos);
  EXPECT_EQ(*read_file(victim), "precious");
  // The mode must be unchanged too, so the link check has to come before permissions are
  // tightened.
  EXPECT_EQ(test::mode_of(victim), 0644u);
  fs::remove(temp);

  // A leftover of a failed save with loose permissions is reused, truncated and made private.
  ASSERT_TRUE(write_file_atomic(temp, std::string(4096, 'x'), 0666));
  ASSERT_TRUE(save_worker_state(path, s));
  // The new text is 19 bytes against 4096 in the leftover, so without truncation a tail of x would
  // follow it.
  EXPECT_EQ(*read_file(path), "{\n  \"version\": 1\n}\n");
  EXPECT_EQ(test::mode_of(path), 0600u);
}

TEST(WorkerStateLed, ABadElementFailsOnlyItsOwnConversion) {
  test::TempDir dir;
  auto path = dir.path / "worker-state.json";
  ASSERT_TRUE(write_file_atomic(path, R"({"version":1,"ledEffects":[
      3, "text",
      {"pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"msi","effect":"static","colors":["ff0010"],"speed":50},
      {"pciBdf":"a","pciBdf":"b","gpuName":"g","vendor":"v","effect":"e"}]})",
                                0600));
  auto s = load_worker_state(path);
  ASSERT_TRUE(s) << s.error().message();
  // The number, the string and the object with a repeated key are all kept as elements. Loading
  // checks that the list is a sequence, not what is in it.
  ASSERT_EQ(s->ledEffects.size(), 4u);
  std::vector<std::string> outcomes;
  for (const auto& e : s->ledEffects) {
    auto r = persisted_led_effect_from_json(e);
    outcomes.push_back(r ? "ok" : r.error().message);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"invalid type: integer `3`, expected struct PersistedLedEffect",
                                                "invalid type: string \"text\", expected struct PersistedLedEffect",
                                                "ok", "duplicate field `pciBdf`"}));
  // The repeated key stays in the file as it was, for an operator to see.
  WorkerLocalState copy = clone_worker_state(*s);
  ASSERT_TRUE(save_worker_state(path, copy));
  // Holds only if parsing, cloning and dumping all keep repeated keys and their order; a map-like
  // value would drop one of the two.
  EXPECT_NE(read_file(path)->find("\"pciBdf\": \"a\",\n      \"pciBdf\": \"b\""), std::string::npos);
}

TEST(WorkerStateLed, ConversionAndRestoreRules) {
  struct Case {
    std::string element;
    std::string outcome;  // "ok" when it converts and restores
  };
  // The spaces around the address are deliberate: they let the successful cases check trimming.
  const std::string id = R"("pciBdf":" 0000:01:00.0 ","gpuName":"gpu","vendor":"msi")";
  // The prefix of an outcome names the stage that refused. A speed of 150 fits a u8 and converts,
  // then fails the 0 to 100 range on restore, while 300 does not fit and fails conversion. A null
  // speed counts as absent, and a direction may be a plain string or an object with a null value.
  // Colors are checked on restore, where upper-case hex digits are accepted.
  std::vector<Case> cases = {
      {"{" + id + R"(,"effect":"static","colors":["FF0010","00ff00"],"direction":"left"})", "ok"},
      {"{" + id + R"(,"effect":"wave","direction":{"right":null}})", "ok"},
      {"{" + id + R"(,"effect":"wave","direction":"up"})", "convert: unknown variant `up`, expected `left` or `right`"},
      {"{" + id + R"(,"effect":"wave","speed":150})", "restore: LED speed and brightness must be between 0 and 100"},
      {"{" + id + R"(,"effect":"wave","brightness":101})", "restore: LED speed and brightness must be between 0 and 100"},
      {"{" + id + R"(,"effect":"wave","speed":300})", "convert: invalid value: integer `300`, expected u8"},
      {"{" + id + R"(,"effect":"wave","speed":null})", "ok"},
      {"{" + id + R"(,"effect":"Locate"})", "restore: Locate is transient and cannot be restored"},
      {"{" + id + R"(,"effect":"static","colors":["#ff0000"]})",
       "restore: invalid color: expected 6 hex digits without '#', got \"#ff0000\""},
      {R"({"pciBdf":"a","gpuName":" ","vendor":"v","effect":"e"})",
       "restore: LED identity requires a PCI address, GPU name and vendor"},
      {R"({"gpuName":"g","vendor":"v","effect":"e"})", "convert: missing field `pciBdf`"},
      {"{" + id + R"(,"effect":"e","extra":1})",
       "convert: unknown field `extra`, expected one of `gpuUuid`, `pciBdf`, `gpuName`, `vendor`, `effect`, `colors`, "
       "`speed`, `brightness`, `direction`"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.element);
    ASSERT_TRUE(v) << c.element;
    auto converted = persisted_led_effect_from_json(*v);
    std::string outcome;
    if (!converted) {
      outcome = "convert: " + converted.error().message;
    } else if (auto restored = restore_led_effect(*converted); !restored) {
      outcome = "restore: " + restored.error().message();
    } else {
      outcome = "ok";
      EXPECT_EQ(restored->first.pciBdf, "0000:01:00.0") << "the identity is trimmed";
    }
    EXPECT_EQ(outcome, c.outcome) << c.element;
  }
}

TEST(WorkerStateLed, PersistWritesTheRecordInItsKeyOrder) {
  // Each channel takes two digits, so 0 becomes "00" and 16 becomes "10".
  EXPECT_EQ(rgb_to_hex({255, 0, 16}), "ff0010");
  LedGpuIdentity id{" 0000:01:00.0", "gpu ", "msi", std::string(" GPU-1 ")};
  LedEffectRequest req{"static", {{255, 0, 16}, {1, 2, 3}}, 40, std::nullopt, LedDirection::Right};
  auto v = persist_led_effect(id, req);
  ASSERT_TRUE(v) << v.error().message();
  // The identity is normalised before it is written: all fields are trimmed and the UUID is also
  // lower-cased, " GPU-1 " becoming "gpu-1". The unset brightness has no key.
  EXPECT_EQ(v->dump(), R"({"gpuUuid":"gpu-1","pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"msi","effect":"static",)"
                       R"("colors":["ff0010","010203"],"speed":40,"direction":"right"})");
  // What is persisted restores to the same effect.
  auto restored = restore_led_effect(*persisted_led_effect_from_json(*v));
  ASSERT_TRUE(restored);
  // Only the request is compared, since the identity was changed by trimming and lower-casing.
  EXPECT_EQ(restored->second, req);

  LedEffectRequest plain{"breathing", {}, std::nullopt, std::nullopt, std::nullopt};
  id.uuid.reset();
  EXPECT_EQ(persist_led_effect(id, plain)->dump(),
            R"({"pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"msi","effect":"breathing"})");
  plain.effect = "LOCATE";
  // The name is matched without regard to case.
  EXPECT_EQ(persist_led_effect(id, plain).error().message(), "Locate is transient and cannot be persisted");
  id.vendor = "";
  // The effect is still "LOCATE" here, so this message also shows that the identity is checked
  // before the effect.
  EXPECT_EQ(persist_led_effect(id, plain).error().message(), "LED identity requires a PCI address, GPU name and vendor");
}
