/*
 * Checks the node manifest first as a record and then as a file: strict JSON reading, defaults,
 * validation, patching and the public view, followed by loading, schema upgrade, atomic writing
 * and locking. Small helpers flatten a result to "ok" or its error text, so tables of cases can
 * compare whole messages, which makes the wording and the order of checks part of what is pinned.
 * The file tests work in temporary folders and ask the manifest functions for the lock and
 * temporary names. Writes share a sequence number within the process that goes into the
 * temporary's name, and the last test kills forked writers to look for torn files.
 */
#include "node/manifest.hpp"

#include "base/files.hpp"
#include "config.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;
using json::Value;

namespace {

// The order here is the record's declaration order, the same in which the default manifest is
// written out below. A new manifest field has to be added here, in that expected dump, and in the
// "20 elements" text of the array case.
constexpr const char* kAllKeys =
    "`schemaVersion`, `image`, `containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, "
    "`dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, "
    "`peerServe`, `eviction`, `externalRental`, `proxy`";

// Reads a manifest from a value (no place in the texts), as a patch does.
std::string read_outcome(std::string_view text) {
  auto v = json::parse(text);
  // The prefix keeps a syntax slip in a test's own JSON from passing for a refusal by the manifest
  // reader.
  if (!v) return "parse: " + v.error().message;
  auto m = manifest_from_value(*v);
  if (!m) return m.error().message;
  return "ok";
}

// Reports a failed read without stopping and hands back a default Manifest, since a fatal
// assertion cannot be used in a function that returns a value. The caller therefore runs on, and
// its later checks may fail as well.
Manifest read_ok(std::string_view text) {
  auto m = manifest_from_text(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message);
  return m ? *m : Manifest{};
}

// Validation errors are plain strings, unlike the reader's errors, which carry their text in a
// message member.
std::string validation(const Manifest& m) {
  auto r = validate_node_manifest(m);
  return r ? "ok" : r.error();
}

// The common starting point of the validation cases: an image, a mode other than worker and a
// proxy with a port, which passes every rule unchanged. A case can then break one rule and know
// that its message comes from that change.
Manifest controller_manifest() {
  Manifest m;
  m.image = "registry/app:1";
  m.mode = "controller";
  m.dataRoot = "/data";
  m.proxy = ProxyContainer{};
  m.proxy->listenPort = 8443;
  return m;
}

// The fatal assertion leaves this helper alone, not the test that called it, so a failed write
// shows up again in the checks that follow.
void write_text(const fs::path& p, std::string_view text) { ASSERT_TRUE(write_file_atomic(p, text, 0600)); }

}  // namespace

TEST(ManifestRecord, ReadsAcceptedDocumentsAndRefusesOthersWithTheReaderTexts) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The two fields without a default. Cases append to it, so whatever a case adds is the sole
  // reason for its outcome.
  const std::string base = R"("image":"","dataRoot":"/d")";
  // Arrays are read by position: [2,""] fills schemaVersion and image, the fields at 2 to 7 fall
  // back to defaults, and dataRoot at index 8 has none, hence "invalid length 8"; nine elements
  // are enough. Unknown keys are refused at the top level and in proxy but passed over in
  // peerServe, cacheDisks and sharedOrigin. The number cases sit outside their types: 4294967296
  // is one past the largest u32, and 70000 exceeds 65535. A bad variant is reported ahead of a
  // missing dataRoot, as absent fields are looked for after the present ones are read.
  std::vector<Case> cases = {
      {"{}", "missing field `image`"},
      {R"({"image":""})", "missing field `dataRoot`"},
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"cachedisks":[]})", std::string("unknown field `cachedisks`, expected one of ") + kAllKeys},
      {"{" + base + R"(,"Image":""})", std::string("unknown field `Image`, expected one of ") + kAllKeys},
      {"{" + base + R"(,"peerServe":{"burst":1,"enabled":false}})", "ok"},
      {"{" + base + R"(,"peerServe":{"aggregateMiBps":1,"aggregateMibps":2}})", "duplicate field `aggregateMiBps`"},
      {"{" + base + R"(,"peerServe":{"maxSessions":-1}})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"peerServe":null})", "invalid type: null, expected struct PeerServe"},
      {"{" + base + R"(,"eviction":[true]})", "ok"},
      {"{" + base + R"(,"eviction":"x"})", "invalid type: string \"x\", expected struct EvictionPolicy"},
      {"{" + base + R"(,"gpus":"all"})", "ok"},
      {"{" + base + R"(,"gpus":[0,2]})", "ok"},
      {"{" + base + R"(,"gpus":[]})", "ok"},
      {"{" + base + R"(,"gpus":3})", "data did not match any variant of untagged enum Gpus"},
      {"{" + base + R"(,"gpus":[-1]})", "data did not match any variant of untagged enum Gpus"},
      {"{" + base + R"(,"gpus":[4294967296]})", "data did not match any variant of untagged enum Gpus"},
      {"{" + base + R"(,"gpus":null})", "data did not match any variant of untagged enum Gpus"},
      {"{" + base + R"(,"sharedOrigin":null})", "ok"},
      {"{" + base + R"(,"sharedOrigin":{"export":"/e","kind":"nfs","host":"h"}})", "ok"},
      {"{" + base + R"(,"sharedOrigin":{"kind":"smb"}})", "unknown variant `smb`, expected `path` or `nfs`"},
      {"{" + base + R"(,"sharedOrigin":{"hostPath":"/x"}})", "missing field `kind`"},
      {"{" + base + R"(,"sharedOrigin":{"kind":"path"}})", "missing field `hostPath`"},
      {"{" + base + R"(,"sharedOrigin":{"kind":"nfs","host":"h"}})", "missing field `export`"},
      {"{" + base + R"(,"sharedOrigin":{"kind":"nfs","host":"h","export":"/e","nfsPort":70000}})",
       "invalid value: integer `70000`, expected u16"},
      {"{" + base + R"(,"sharedOrigin":{"kind":"path","hostPath":"/x","extra":[1]}})", "ok"},
      {"{" + base + R"(,"sharedOrigin":5})", "invalid type: integer `5`, expected internally tagged enum SharedOrigin"},
      {"{" + base + R"(,"cacheDisks":[{"label":"x"}]})", "missing field `hostPath`"},
      {"{" + base + R"(,"cacheDisks":[{"hostPath":"/a","budgetGb":100,"other":1}]})", "ok"},
      {"{" + base + R"(,"cacheDisks":{}})", "invalid type: map, expected a sequence"},
      {"{" + base + R"(,"cacheDisks":[7]})", "invalid type: integer `7`, expected struct CacheDisk"},
      {"{" + base + R"(,"env":null})", "invalid type: null, expected a map"},
      {"{" + base + R"(,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(,"ports":{"8200":70000}})", "invalid value: integer `70000`, expected u16"},
      {"{" + base + R"(,"ledBinary":null})", "ok"},
      {"{" + base + R"(,"externalRental":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"{" + base + R"(,"schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"{" + base + R"(,"schemaVersion":-2})", "invalid value: integer `-2`, expected u32"},
      {"{" + base + R"(,"proxy":{"listenPort":1,"bogus":1}})",
       "unknown field `bogus`, expected one of `containerName`, `listenPort`, `drainTimeoutSecs`, `env`"},
      {"{" + base + R"(,"proxy":{"containerName":"p"}})", "missing field `listenPort`"},
      {"{" + base + R"(,"proxy":{"listenPort":70000}})", "invalid value: integer `70000`, expected u16"},
      {R"(["image"])", "invalid type: string \"image\", expected u32"},
      {R"([2,""])", "invalid length 8, expected struct Manifest with 20 elements"},
      {R"([2,"","n","worker","c","host","all","always","/d"])", "ok"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest"},
      {R"({"sharedOrigin":{"kind":"smb"},"image":""})", "unknown variant `smb`, expected `path` or `nfs`"},
  };
  // A non-fatal check, so one wrong text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

TEST(ManifestRecord, TextReadsNameThePlaceAndRefuseRepeatedKeys) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. In the second case the repeated "image" fills columns 30 to 36 and the
  // error names 37, the colon after it; the repeated "A" and "kind" likewise give 47 and 65. For
  // trailing text the place is the first character that is not a space, here the second brace at
  // 30.
  std::vector<Case> cases = {
      {"{\n  \"image\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 12"},
      {R"({"image":"a","dataRoot":"/d","image":"b"})", "duplicate field `image` at line 1 column 37"},
      {R"({"image":"","dataRoot":"/d","env":{"A":"1","A":"2"}})", "duplicate field `A` at line 1 column 47"},
      {R"({"image":"","dataRoot":"/d","sharedOrigin":{"kind":"path","kind":"nfs","hostPath":"/x"}})",
       "duplicate field `kind` at line 1 column 65"},
      {R"({"image":"","dataRoot":"/d"} {})", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto m = manifest_from_text(c.text);
    // Has to be fatal, because the next line takes the error out of the result.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.error) << c.text;
  }
}

TEST(ManifestRecord, FillsDefaultsAndWritesEveryKeyInOrder) {
  // The keys are given in reverse of their written order, and schemaVersion is absent, which
  // counts as the current version 2 and not as an old file.
  Manifest m = read_ok(R"({"dataRoot":"/d","image":""})");
  EXPECT_EQ(validation(m), "ok");
  // An empty image means there is no app container to run, whatever the mode.
  EXPECT_FALSE(manifest_declares_app_container(m));
  EXPECT_EQ(*json::dump_compact(manifest_to_value(m)),
            R"({"schemaVersion":2,"image":"","containerName":"gpu-zorvane","mode":"worker","cluster":"default",)"
            R"("networkMode":"host","gpus":"all","restartPolicy":"unless-stopped","dataRoot":"/d","cacheDisks":[],)"
            R"("sharedOrigin":null,"sharedOriginInventory":true,"ports":{},"env":{},"secretsRef":{},"ledBinary":null,)"
            R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},)"
            R"("eviction":{"allowUnmanaged":false,"freeSpaceFloorGb":null},"externalRental":false,"proxy":null})");

  // Every level keeps its declaration order, whatever the order it was read in;
  // maps come out in key order; the old spelling of the peer rate is written anew.
  Manifest full = read_ok(R"({
    "proxy": {"env": {"Z": "1", "B": "2"}, "listenPort": 9000},
    "peerServe": {"aggregateMibps": 200},
    "sharedOrigin": {"export": "/e", "kind": "nfs", "host": "h"},
    "cacheDisks": [{"readOnly": true, "budgetGb": 100, "hostPath": "/a"}],
    "ports": {"9000": 9000, "8200/tcp": 18200},
    "gpus": [0, 2], "dataRoot": "/d", "image": "img", "mode": "controller"})");
  // The old spelling aggregateMibps fills the same field as aggregateMiBps, which is why giving
  // both counts as a duplicate in the first test.
  EXPECT_EQ(full.peerServe.aggregateMiBps, 200u);
  // A partly given peerServe keeps the defaults for the members it leaves out.
  EXPECT_TRUE(full.peerServe.enabled);
  EXPECT_EQ(full.peerServe.maxSessions, 4u);
  Value v = manifest_to_value(full);
  // Unset optional members are written as null instead of being dropped, so a reader of the file
  // sees every key the record has.
  EXPECT_EQ(v["sharedOrigin"].dump(),
            R"({"kind":"nfs","host":"h","export":"/e","subpath":null,"nfsPort":null,"mountPort":null,"uid":null,"gid":null})");
  // The budget is a floating-point field: 100 is accepted on reading and comes out as 100.0.
  EXPECT_EQ(v["cacheDisks"].dump(),
            R"([{"hostPath":"/a","label":null,"containerPath":null,"budgetGb":100.0,"readOnly":true}])");
  EXPECT_EQ(v["peerServe"].dump(), R"({"enabled":true,"aggregateMiBps":200,"maxSessions":4})");
  // Keys sort as text, not as numbers: "8200/tcp" comes before "9000" because '8' is below '9'.
  EXPECT_EQ(v["ports"].dump(), R"({"8200/tcp":18200,"9000":9000})");
  EXPECT_EQ(v["gpus"].dump(), "[0,2]");
  EXPECT_EQ(v["proxy"].dump(),
            R"({"containerName":"gpu-zorvane-proxy","listenPort":9000,"drainTimeoutSecs":900,"env":{"B":"2","Z":"1"}})");
  // What is written reads back as the same record.
  EXPECT_EQ(*manifest_from_value(v), full);
}

TEST(ManifestRecord, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string outcome;
  };
  // Rules run in a fixed order, so a manifest with both a blank dataRoot and a blank containerName
  // reports dataRoot. Blank means empty after trimming. A manifest counts as a controller when its
  // image is not blank and its mode is not exactly "worker": "Worker" still needs a proxy, while
  // an image of " " does not. Names are trimmed before they are compared, so " gpu-zorvane "
  // clashes with the default app container name. Reserved proxy env names are matched by case,
  // which lets GPUZ_role through.
  std::vector<Case> cases = {
      {"controller with proxy", [](Manifest&) {}, "ok"},
      {"schema 3", [](Manifest& m) { m.schemaVersion = 3; },
       "manifest.schemaVersion is 3, this worker reads version 2; regenerate it explicitly with: gpuz install "
       "--reset-manifest"},
      {"blank data root first", [](Manifest& m) { m.dataRoot = "  "; m.containerName = ""; }, "manifest.dataRoot is empty"},
      {"blank container", [](Manifest& m) { m.containerName = "\t"; }, "manifest.containerName is empty"},
      {"no sessions", [](Manifest& m) { m.peerServe.maxSessions = 0; }, "manifest.peerServe.maxSessions must be positive"},
      {"controller without proxy", [](Manifest& m) { m.proxy.reset(); },
       "a controller manifest declares its proxy container (manifest.proxy)"},
      {"mode compared exactly", [](Manifest& m) { m.mode = "Worker"; m.proxy.reset(); },
       "a controller manifest declares its proxy container (manifest.proxy)"},
      {"worker with proxy", [](Manifest& m) { m.mode = "worker"; },
       "manifest.proxy belongs to a controller manifest only (an image and a mode other than worker)"},
      {"blank image is a worker", [](Manifest& m) { m.image = " "; m.proxy.reset(); }, "ok"},
      {"proxy name clash after trimming", [](Manifest& m) { m.proxy->containerName = " gpu-zorvane "; },
       "manifest.proxy.containerName must be set and differ from the app container's"},
      {"blank proxy name", [](Manifest& m) { m.proxy->containerName = ""; },
       "manifest.proxy.containerName must be set and differ from the app container's"},
      {"port 0", [](Manifest& m) { m.proxy->listenPort = 0; }, "manifest.proxy.listenPort must be a port in 1..65535"},
      {"drain 0", [](Manifest& m) { m.proxy->drainTimeoutSecs = 0; }, "manifest.proxy.drainTimeoutSecs must be positive"},
      {"derived env keys", [](Manifest& m) { m.proxy->env = {{"GPUZ_TOKEN", "x"}, {"GPUZ_ROLE", "y"}, {"A", "z"}}; },
       "manifest.proxy.env cannot set GPUZ_ROLE: the worker derives it"},
      {"other env keys", [](Manifest& m) { m.proxy->env = {{"GPUZ_role", "x"}, {"GPUZ_PUBLIC_PORT", "1"}}; }, "ok"},
  };
  for (const auto& c : cases) {
    // A new baseline for each row, since the change is made in place.
    Manifest m = controller_manifest();
    c.change(m);
    EXPECT_EQ(validation(m), c.outcome) << c.name;
  }
}

TEST(ManifestRecord, PublicViewHidesSecretsOriginEnvAndEviction) {
  Manifest m = controller_manifest();
  m.secretsRef = {{"db", "s3cr3t"}, {"api", "k3y"}};
  m.env = {{"E", "v"}};
  m.sharedOrigin = SharedOriginPath{"/o"};
  m.proxy->env = {{"PX", "1"}};
  Value view = manifest_public_view(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  // The full list in order: a field added to the view fails here until someone decides it may be
  // shown. Besides the values named by the test, restartPolicy and sharedOriginInventory are left
  // out too.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "image", "containerName", "mode", "cluster", "networkMode",
                                            "gpus", "dataRoot", "cacheDisks", "ports", "secretKeys", "ledBinary",
                                            "peerServe", "externalRental", "proxy"}));
  // Secrets appear by name alone and in key order, so "api" precedes "db" although it was set
  // second.
  EXPECT_EQ(view["secretKeys"].dump(), R"(["api","db"])");
  // The app's env is hidden but the proxy's env is shown, so values put there reach whoever reads
  // the view.
  EXPECT_EQ(view["proxy"]["env"].dump(), R"({"PX":"1"})");
  std::string text = view.dump();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("k3y"), std::string::npos);
  // The quotes are part of the search, so it matches the whole JSON string and not a longer path
  // that merely contains /o.
  EXPECT_EQ(text.find("\"/o\""), std::string::npos);
}

// The environment is read anew at each call, which lets one process try several values; the
// variable is removed at the end so that later tests see the default path.
TEST(ManifestFile, PathLockAndTemporaryNames) {
  ::unsetenv("GPUZ_MANIFEST_PATH");
  EXPECT_EQ(read_node_paths().manifest_path, "/etc/gpu-zorvane/manifest.json");
  ::setenv("GPUZ_MANIFEST_PATH", "", 1);
  // An empty variable counts as unset and does not yield an empty path.
  EXPECT_EQ(read_node_paths().manifest_path, "/etc/gpu-zorvane/manifest.json");
  ::setenv("GPUZ_MANIFEST_PATH", "/srv/cfg/m.json", 1);
  EXPECT_EQ(read_node_paths().manifest_path, "/srv/cfg/m.json");
  ::unsetenv("GPUZ_MANIFEST_PATH");
  EXPECT_EQ(manifest_lock_path("/srv/cfg/m.json"), "/srv/cfg/m.json.lock");
  // A bare file name gets the folder "./", and a path ending in a slash gets the default name
  // manifest.json, so the lock always has both a folder and a name.
  EXPECT_EQ(manifest_lock_path("m.json"), "./m.json.lock");
  EXPECT_EQ(manifest_lock_path("/srv/cfg/"), "/srv/cfg/manifest.json.lock");
  // The process id and the sequence number keep two processes, or two writes of one process, from
  // sharing a temporary. The leading dot and the manifest's name are what the kill test below
  // recognises leftovers by.
  EXPECT_EQ(manifest_temp_path("/srv/cfg/m.json", 7), fs::path(fmt::format("/srv/cfg/.m.json.{}.7.tmp", ::getpid())));
}

TEST(ManifestFile, LoadUpgradesSchemaOneInMemoryOnly) {
  test::TempDir dir;
  auto path = dir.path / "manifest.json";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::uint16_t> proxy_port;  // none: no proxy expected
    std::string env;                          // the env after loading
    std::string ports;                        // the ports after loading
  };
  const std::string head = R"("schemaVersion":1,"image":"app","mode":"controller","dataRoot":"/d")";
  // Schema 1 had no proxy, so the upgrade derives one for a controller. GPUZ_PROXY_PUBLIC_PORT,
  // trimmed, beats GPUZ_LISTEN_ADDR (8443 over 9000). With "x" and "host" both unreadable, the
  // host port published for 8200/tcp gives 18200; a host port of 0, or no hint at all, gives 8200.
  // The listen address and the 8200 port entry are taken out of the app's settings, while the
  // public port variable stays. A worker, or a manifest that already has a proxy, keeps its env
  // untouched.
  std::vector<Case> cases = {
      {"listen address", "{" + head + R"(,"env":{"GPUZ_LISTEN_ADDR":"0.0.0.0:9000","X":"y"}})", 9000, R"({"X":"y"})",
       "{}"},
      {"public port wins", "{" + head + R"(,"env":{"GPUZ_LISTEN_ADDR":"0.0.0.0:9000","GPUZ_PROXY_PUBLIC_PORT":" 8443 "}})",
       8443, R"({"GPUZ_PROXY_PUBLIC_PORT":" 8443 "})", "{}"},
      {"unreadable hints passed over",
       "{" + head + R"(,"env":{"GPUZ_PROXY_PUBLIC_PORT":"x","GPUZ_LISTEN_ADDR":"host"},"ports":{"8200/tcp":18200}})",
       18200, R"({"GPUZ_PROXY_PUBLIC_PORT":"x"})", "{}"},
      {"ports 8200 of 0", "{" + head + R"(,"ports":{"8200":0,"9":9}})", 8200, "{}", R"({"9":9})"},
      {"no hint", "{" + head + "}", 8200, "{}", "{}"},
      {"proxy kept", "{" + head + R"(,"proxy":{"listenPort":7000},"env":{"GPUZ_LISTEN_ADDR":":1"}})", 7000,
       R"({"GPUZ_LISTEN_ADDR":":1"})", "{}"},
      {"worker", R"({"schemaVersion":1,"image":"","dataRoot":"/d","env":{"GPUZ_LISTEN_ADDR":":9"}})", std::nullopt,
       R"({"GPUZ_LISTEN_ADDR":":9"})", "{}"},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    auto m = load_node_manifest(path);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    // The version goes up to 2 for workers as well, though nothing else in them changes.
    EXPECT_EQ(m->schemaVersion, 2u) << c.name;
    EXPECT_EQ(m->proxy.has_value(), c.proxy_port.has_value()) << c.name;
    if (m->proxy && c.proxy_port) {
      EXPECT_EQ(m->proxy->listenPort, *c.proxy_port) << c.name;
      if (c.name != "proxy kept") {
        EXPECT_EQ(m->proxy->containerName, "gpu-zorvane-proxy");
        EXPECT_EQ(m->proxy->drainTimeoutSecs, 900u);
        EXPECT_TRUE(m->proxy->env.empty());
      }
    }
    EXPECT_EQ(json::map_value(m->env).dump(), c.env) << c.name;
    EXPECT_EQ(json::map_value(m->ports).dump(), c.ports) << c.name;
    // Loading must not rewrite the file, so the text is compared byte for byte.
    EXPECT_EQ(*read_file(path), c.text) << c.name << ": the file keeps schema 1";
  }
}

TEST(ManifestFile, ReadErrorsCarryTheReaderText) {
  test::TempDir dir;
  auto path = dir.path / "manifest.json";
  auto missing = read_node_manifest(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read manifest: No such file or directory");
  write_text(path, R"({"image":"","dataRoot":"/d"}{"image":""})");
  auto trailing = read_node_manifest(path);
  ASSERT_FALSE(trailing);
  // There is no space between the two objects here, so the second brace is at column 29 and not 30
  // as in the text test above.
  EXPECT_EQ(trailing.error(), "cannot read manifest: trailing characters at line 1 column 29");
}

TEST(ManifestPatch, MergesObjectsOneLevelAndLeavesTheManifestAloneOnFailure) {
  // Starts with values in the places the patches touch, so that a removal, a replacement or an
  // unwanted change can be seen.
  Manifest base = read_ok(R"({"image":"","dataRoot":"/d","env":{"A":"1","B":"2","C":"3"},"ledBinary":"/bin/led",
    "secretsRef":{"s":"v"},"sharedOrigin":{"kind":"nfs","host":"h","export":"/e","uid":5}})");
  struct Case {
    std::string name;
    std::string patch;
    std::string outcome;
    // Rows that expect a refusal need no check of their own, so the default does nothing.
    std::function<void(const Manifest&)> check = [](const Manifest&) {};
  };
  // Inside env, null removes a member and other values set it: from A, B, C the patch drops A,
  // changes B to 9, adds D and leaves C alone. For a whole field, null is an ordinary value: it
  // clears the optional ledBinary but is refused for env and dataRoot. secretsRef is refused even
  // when the patch repeats its present value.
  std::vector<Case> cases = {
      {"env members", R"({"env":{"A":null,"D":"4","B":"9"}})", "ok",
       [](const Manifest& m) { EXPECT_EQ(json::map_value(m.env).dump(), R"({"B":"9","C":"3","D":"4"})"); }},
      {"env null", R"({"env":null})", "invalid type: null, expected a map"},
      {"clear optional", R"({"ledBinary":null})", "ok", [](const Manifest& m) { EXPECT_FALSE(m.ledBinary); }},
      {"validation", R"({"peerServe":{"maxSessions":0}})", "manifest.peerServe.maxSessions must be positive"},
      {"unknown key", R"({"colour":"red"})", std::string("unknown field `colour`, expected one of ") + kAllKeys},
      {"secrets", R"({"secretsRef":{"s":"v"}})", "secretsRef cannot be modified via patch"},
      {"secrets null", R"({"secretsRef":null})", "secretsRef cannot be modified via patch"},
      {"not an object", R"([1])", "patch must be a JSON object"},
      {"origin variant change", R"({"sharedOrigin":{"kind":"path","hostPath":"/p"}})", "ok",
       [](const Manifest& m) {
         ASSERT_TRUE(m.sharedOrigin);
         // Stops the check before std::get, which throws when the variant holds the other type.
         ASSERT_TRUE(std::holds_alternative<SharedOriginPath>(*m.sharedOrigin));
         EXPECT_EQ(std::get<SharedOriginPath>(*m.sharedOrigin).hostPath, "/p");
       }},
      {"nested object replaced whole", R"({"peerServe":{"enabled":false}})", "ok",
       [](const Manifest& m) {
         EXPECT_FALSE(m.peerServe.enabled);
         EXPECT_EQ(m.peerServe.maxSessions, 4u);
       }},
      {"required field nulled", R"({"dataRoot":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    Manifest m = base;
    auto patch = json::parse(c.patch);
    ASSERT_TRUE(patch) << c.name;
    auto r = patch_node_manifest(m, *patch);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.outcome) << c.name;
    if (r) {
      c.check(m);
      EXPECT_EQ(m.secretsRef, base.secretsRef) << c.name;
    } else {
      // Matters most for the maxSessions row: that patch reads well and fails in validation, after
      // the merge, so the merged record must not have reached the caller's manifest by then.
      EXPECT_EQ(m, base) << c.name << ": a failed patch changes nothing";
    }
  }
}

TEST(ManifestFile, PersistWritesOwnerOnlyIndentedTextWithoutTrailingNewline) {
  test::TempDir dir;
  auto path = dir.path / "m.json";
  ::umask(0022);
  Manifest m = read_ok(R"({"image":"","dataRoot":"/d","env":{"K":"V"}})");
  // Tells the number the next write will use without taking it; a write is what moves it on, as
  // the check after the persist shows.
  std::uint64_t seq = next_manifest_write_sequence();
  ASSERT_TRUE(persist_node_manifest(m, path));
  EXPECT_EQ(next_manifest_write_sequence(), seq + 1);
  std::string text = *read_file(path);
  // The first 24 characters are the brace and newline (2) and the indented schemaVersion line with
  // its newline (22).
  EXPECT_EQ(text.substr(0, 24), "{\n  \"schemaVersion\": 2,\n");
  EXPECT_NE(text.find("  \"env\": {\n    \"K\": \"V\"\n  },\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With the umask of 0022 set above, a file made with ordinary 0666 permissions would come out
  // 0644, so 0600 shows that the mode was asked for. The mask 07777 drops the file type and keeps
  // the special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*load_node_manifest(path), m);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ManifestFile, AStaleTemporaryNameFailsOneWriteAndIsClearedForTheNext) {
  test::TempDir dir;
  auto path = dir.path / "m.json";
  Manifest old = read_ok(R"({"image":"","dataRoot":"/old"})");
  ASSERT_TRUE(persist_node_manifest(old, path));
  Manifest fresh = read_ok(R"({"image":"","dataRoot":"/new"})");
  std::uint64_t seq = next_manifest_write_sequence();
  // Takes the exact name the next write will choose, using the number it has just read. The link
  // points at nothing, so a write that followed it would create "elsewhere".
  fs::create_symlink(dir.path / "elsewhere", manifest_temp_path(path, seq));
  auto r = persist_node_manifest(fresh, path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_already_exists()) << r.error().message();
  // Looks at the link itself: a plain exists() follows links and would call a dangling one absent
  // even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(manifest_temp_path(path, seq))));
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
  EXPECT_EQ(load_node_manifest(path)->dataRoot, "/old");
  ASSERT_TRUE(persist_node_manifest(fresh, path));
  EXPECT_EQ(load_node_manifest(path)->dataRoot, "/new");
}

TEST(ManifestLockFile, ExcludesOtherProcessesUntilDropped) {
  test::TempDir dir;
  auto path = dir.path / "m.json";
  auto lock_path = manifest_lock_path(path);
  // Asks from a separate process, with -n so that flock fails at once instead of waiting while the
  // lock is held.
  auto other_can_lock = [&] {
    test::ProcessOptions opts;
    opts.own_netns = false;
    return test::run_process({"flock", "-n", lock_path.string(), "true"}, opts).exit_code == 0;
  };
  {
    auto lock = lock_node_manifest(path);
    ASSERT_TRUE(lock) << lock.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(other_can_lock());
  }
  // The holder went out of scope with the block above, and that alone must free the lock; the lock
  // file itself may stay.
  EXPECT_TRUE(other_can_lock());

  // A second writer of this process waits for the first.
  auto first = lock_node_manifest(path);
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false};
  std::thread t([&] {
    auto second = lock_node_manifest(path);
    second_held = second.ok();
  });
  // Gives the thread time to reach the lock. A slow machine can make this check prove less, but
  // cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Not a fatal check: returning here would destroy a thread that has not been joined, which ends
  // the whole program.
  EXPECT_FALSE(second_held.load());
  { auto released = std::move(first).value(); }
  // Must come after the first lock is dropped in the block above, or the join would wait for a
  // thread that can never get the lock.
  t.join();
  EXPECT_TRUE(second_held.load());
}

TEST(ManifestLockFile, IsNeverFollowedOrTrustedWhenForeign) {
  test::TempDir dir;
  auto path = dir.path / "m.json";
  auto lock_path = manifest_lock_path(path);

  // A link planted at the lock's name is not followed, and its target is not created.
  fs::create_symlink(dir.path / "target", lock_path);
  auto linked = lock_node_manifest(path);
  ASSERT_FALSE(linked);
  // The error the system gives when a link is met by an open that refuses to follow links.
  EXPECT_EQ(linked.error().os, std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(dir.path / "target"));
  fs::remove(lock_path);

  // A second name for the lock file is refused.
  write_text(dir.path / "other", "");
  // The linked file is our own, regular and mode 0600, so the link count of 2 is the one thing
  // left to refuse it for.
  fs::create_hard_link(dir.path / "other", lock_path);
  auto hard = lock_node_manifest(path);
  ASSERT_FALSE(hard);
  EXPECT_NE(hard.error().message().find("must be a private, singly-linked regular file"), std::string::npos);
  fs::remove(lock_path);

  // A loosened mode on our own file is made private again.
  write_text(lock_path, "");
  ::chmod(lock_path.c_str(), 0644);
  // The lock is dropped at the end of this statement; the corrected mode stays on the file for the
  // check below.
  ASSERT_TRUE(lock_node_manifest(path));
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A directory at the lock's name.
  fs::remove(lock_path);
  fs::create_directory(lock_path);
  EXPECT_FALSE(lock_node_manifest(path));
}

// A writer killed at any moment of a persist leaves the old or the new manifest,
// never a torn one. Each kill is aimed at the moment the writer has created its
// temporary file, so that it lands while the new text is being written or synced.
TEST(ManifestFile, AWriterKilledMidPersistLeavesAWholeManifest) {
  test::TempDir dir;
  auto path = dir.path / "m.json";
  auto make = [](const std::string& tag) {
    Manifest m;
    m.dataRoot = "/" + tag;
    // Makes the text over 800 KB (2000 entries of more than 400 bytes), so that writing lasts long
    // enough to be hit by a kill. The tag is in every value, so a mixture of both texts equals
    // neither manifest.
    for (int i = 0; i < 2000; ++i) m.env[fmt::format("KEY_{:05}", i)] = tag + std::string(400, 'x');
    return m;
  };
  const Manifest a = make("a");
  const Manifest b = make("b");
  // Puts a whole manifest in place first, so a writer killed before its first write is finished
  // still leaves something to load.
  ASSERT_TRUE(persist_node_manifest(a, path));

  // Non-blocking, so that the drain below ends when no events are left instead of waiting for
  // more.
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.path.c_str(), IN_CREATE), 0);
  auto drain = [&] {
    alignas(inotify_event) char buf[4096];
    while (::read(watch.get(), buf, sizeof buf) > 0) {
    }
  };

  std::mt19937 rng(12345);
  const int rounds = 24;
  int torn = 0, whole = 0;
  for (int round = 0; round < rounds; ++round) {
    // Throws away events of the previous round's writer; otherwise the poll would return at once,
    // before the new writer has created anything.
    drain();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until it is killed and so never runs on into the parent's part of the
      // test. It writes b first, then a, and so on, which means that successive writes replace
      // different contents.
      for (int i = 0;; ++i) (void)persist_node_manifest(i % 2 ? a : b, path);
    }
    pollfd pfd{watch.get(), POLLIN, 0};
    bool created = ::poll(&pfd, 1, 10000) == 1;
    // Every fourth round kills as soon as the temporary is seen; the others wait 0 to 2999
    // microseconds, spreading the kills over the rest of the write and into later ones. The fixed
    // seed repeats the delays, not the exact moments.
    if (round % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked after the kill and the wait, so a failure here leaves no writer running behind the
    // test.
    ASSERT_TRUE(created) << "the writer never started a write";
    auto loaded = load_node_manifest(path);
    // Either manifest will do, as the kill may fall before or after the new one took its place. A
    // file that does not load counts as torn.
    if (loaded && (*loaded == a || *loaded == b)) {
      ++whole;
    } else {
      ++torn;
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(whole, rounds);
  // Kills did land inside writes: their temporaries are left, beside the manifest.
  int interrupted = 0;
  for (auto& e : fs::directory_iterator(dir.path)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".m.json.")) ++interrupted;
    EXPECT_TRUE(name == "m.json" || name.starts_with(".m.json.")) << name;
  }
  // Without at least one leftover, no kill would be known to have landed inside a write, and the
  // count of zero torn files would prove nothing.
  EXPECT_GT(interrupted, 0);
}
