#include "connection/registration.hpp"
#include "gateway/settings.hpp"

#include "handover/env.hpp"
#include "handover/record.hpp"
#include "cache/events.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/standins/scripted_unix_server.hpp"
#include "support/log_capture.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace gpuz;

using gpuz::test::keys_of;

namespace {
}  // namespace

TEST(HostFacts, Utf16TruncationAndLabels) {
  EXPECT_EQ(truncate_utf16(std::string(300, 'h'), 253), std::string(253, 'h'));
  // "é" is one unit in two bytes; U+1F600 is two units in four bytes.
  EXPECT_EQ(truncate_utf16("a\xc3\xa9" "b", 2), "a\xc3\xa9");
  EXPECT_EQ(truncate_utf16("a\xf0\x9f\x98\x80", 2), "a");
  EXPECT_EQ(truncate_utf16("a\xf0\x9f\x98\x80", 3), "a\xf0\x9f\x98\x80");
  std::map<std::string, std::string> labels = {
      {std::string(63, 'k'), "short"}, {std::string(64, 'k'), "dropped"}, {"rack", std::string(1000, 'v')}};
  auto out = register_labels(labels);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("rack"), std::string(253, 'v'));
  EXPECT_EQ(out.count(std::string(64, 'k')), 0u);
}

TEST(HostFacts, MemoryAndCpuParsing) {
  auto m = parse_meminfo("MemTotal:       16777216 kB\nMemFree:         8388608 kB\nMemAvailable:          0 kB\n");
  EXPECT_DOUBLE_EQ(m.total_gb, 16.0);
  EXPECT_DOUBLE_EQ(m.free_gb, 8.0);
  EXPECT_DOUBLE_EQ(m.used_gb, 8.0);
  auto rounded = parse_meminfo("MemTotal: 1101005 kB\nMemAvailable: 157287 kB\n");  // 1.05 GiB, 0.15 GiB
  EXPECT_DOUBLE_EQ(rounded.total_gb, 1.1);
  EXPECT_DOUBLE_EQ(rounded.free_gb, 0.2);
  EXPECT_DOUBLE_EQ(parse_meminfo("garbage").total_gb, 0.0);

  const char* cpuinfo =
      "processor\t: 0\nmodel name\t:  Test CPU 9000  \nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Other\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n"
      "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 1\n";
  auto c = parse_cpuinfo(cpuinfo, 4);
  EXPECT_EQ(c.model, "Test CPU 9000");
  EXPECT_EQ(c.cores, 3u);
  auto bare = parse_cpuinfo("processor : 0\n", 6);
  EXPECT_EQ(bare.model, "");
  EXPECT_EQ(bare.cores, 6u);
}

TEST(HostFacts, CollectedFromThisMachine) {
  ::setenv("HOST_HOSTNAME", "   ", 1);
  auto s = collect_host_facts(std::string("nvidia"), std::nullopt);
  ::unsetenv("HOST_HOSTNAME");
  EXPECT_FALSE(s.hostname.empty());
  EXPECT_NE(s.hostname, "   ");
  EXPECT_EQ(s.os.rfind("Linux", 0), 0u);
  EXPECT_FALSE(s.arch.empty());
  EXPECT_GE(s.cpu_cores_logical, 1u);
  EXPECT_GT(s.ram.total_gb, 0.0);
  EXPECT_FALSE(s.gpu_vendor.has_value());  // the vendor only comes with a driver version
  ::setenv("HOST_HOSTNAME", " gpu-node-7 ", 1);
  EXPECT_EQ(collect_host_facts(std::nullopt, std::string("550.1")).hostname, "gpu-node-7");
  ::unsetenv("HOST_HOSTNAME");
}

// A host name source that is not UTF-8 is passed over for the next one, so that the
// registration can still be encoded.
TEST(HostFacts, AHostNameThatIsNotUtf8IsPassedOver) {
  const std::string kernel_name = collect_host_facts(std::nullopt, std::nullopt).hostname;
  // A stray byte, a broken two-byte sequence, an encoded surrogate.
  for (const char* bad : {"gpu-\xff-node", "\xc3\x28", "node-\xed\xa0\x80"}) {
    ::setenv("HOST_HOSTNAME", bad, 1);
    ServerInfo s = collect_host_facts(std::nullopt, std::nullopt);
    ::unsetenv("HOST_HOSTNAME");
    EXPECT_EQ(s.hostname, kernel_name);
    RegisterFacts f;
    f.node_id = "w-1";
    f.server = s;
    EXPECT_TRUE(encode_ws_message(make_event("worker:register", build_register_payload(f))).has_value());
  }
}

TEST(Registration, PayloadKeysAndCuts) {
  RegisterFacts f;
  f.node_id = "w-1";
  f.installation_id = "inst-1";
  f.server.hostname = std::string(300, 'h');
  f.server.os = "Linux";
  f.server.arch = "x86_64";
  f.build.buildId = "20260101000000-" + std::string(40, 'a');
  f.capabilities.gpu_count = 2;
  f.labels = {{"zone", "b"}, {"rack", "a"}};
  f.controller_host = "ctl";
  f.controller_port = 8443;
  auto p = build_register_payload(f);
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName", "version",
                                                  "buildInfo", "capabilities", "serverInfo", "labels",
                                                  "controllerHost", "controllerPort"}));
  EXPECT_EQ(p["hostname"], std::string(253, 'h'));
  EXPECT_EQ(p["displayName"], std::string(253, 'h'));
  EXPECT_EQ(p["serverInfo"]["hostname"], std::string(300, 'h'));
  EXPECT_EQ(p["labels"].dump(), R"({"rack":"a","zone":"b"})");
  EXPECT_EQ(keys_of(p["capabilities"]), (std::vector<std::string>{"docker", "gpuCount", "modelTransferPort"}));
  EXPECT_EQ(keys_of(p["serverInfo"]),
            (std::vector<std::string>{"hostname", "os", "arch", "cpu_model", "cpu_cores_physical", "cpu_cores_logical",
                                      "ram_total_gb", "ram_used_gb", "ram_free_gb"}));

  f.display_name = "GPU box";
  f.capabilities.data_gateway_port = 8300;
  f.capabilities.containerd_image_store = true;
  f.capabilities.engine_runtime = "docker";
  f.data_gateway_csr = "-----BEGIN CERTIFICATE REQUEST-----";
  f.handover.generation = "g1";
  f.handover.started_at_ms = 5;
  auto q = build_register_payload(f);
  EXPECT_EQ(q["displayName"], "GPU box");
  EXPECT_EQ(keys_of(q["capabilities"]), (std::vector<std::string>{"docker", "engineRuntime", "gpuCount", "dataGateway",
                                                                  "dataGatewayPort", "modelTransferPort",
                                                                  "containerdImageStore"}));
  auto k = keys_of(q);
  EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()),
            (std::vector<std::string>{"dataGatewayCsr", "handoverGeneration", "handoverStartedAtMs"}));
}

TEST(Registration, EnvironmentDrivenCapabilities) {
  ::setenv("GPUZ_ENGINE_RUNTIME", "PrOcEsS", 1);
  ::unsetenv("GPUZ_PROCESS_ENGINE_COMMAND");
  EXPECT_EQ(engine_runtime_name(), "process");
  EXPECT_FALSE(engine_runtime_capability(true).has_value());
  ::setenv("GPUZ_PROCESS_ENGINE_COMMAND", "vllm serve", 1);
  EXPECT_EQ(engine_runtime_capability(false), "process");
  ::unsetenv("GPUZ_ENGINE_RUNTIME");
  ::unsetenv("GPUZ_PROCESS_ENGINE_COMMAND");
  EXPECT_EQ(engine_runtime_capability(true), "docker");
  EXPECT_FALSE(engine_runtime_capability(false).has_value());
  for (auto [value, port] : std::vector<std::pair<const char*, int>>{{"9000", 9000}, {"0", 8301}, {"x", 8301}, {"", 8301}}) {
    ::setenv("GPUZ_MODEL_TRANSFER_PORT", value, 1);
    EXPECT_EQ(gateway::configured_model_transfer_port(), port) << value;
  }
  ::unsetenv("GPUZ_MODEL_TRANSFER_PORT");
  EXPECT_EQ(gateway::configured_model_transfer_port(), 8301);
}

TEST(Registration, ImagesEventEntriesAndLimit) {
  std::vector<LocalImage> images;
  images.push_back(LocalImage{"sha256:none", 10, {"<none>:<none>"}, {}});
  images.push_back(LocalImage{"sha256:a", -5, {"reg:5000/org/app:v1", "other"},
                              {"reg:5000/org/appx@sha256:wrong", "reg:5000/org/app@sha256:right"}});
  auto p = images_event_payload("n", images);
  EXPECT_EQ(p.dump(),
            R"({"nodeId":"n","images":[{"ref":"reg:5000/org/app:v1","imageId":"sha256:a","sizeBytes":0,"manifestDigest":"sha256:right"},)"
            R"({"ref":"other","imageId":"sha256:a","sizeBytes":0,"manifestDigest":null}],"truncated":false})");
  std::vector<LocalImage> many;
  for (int i = 0; i < 300; ++i) many.push_back(LocalImage{"id" + std::to_string(i), 1, {"img:" + std::to_string(i)}, {}});
  auto big = images_event_payload("n", many);
  EXPECT_EQ(big["images"].size(), 256u);
  EXPECT_EQ(big["truncated"], true);
  many.resize(256);
  EXPECT_EQ(images_event_payload("n", many)["truncated"], false);
}

TEST(Registration, HandoverFactsFromEnvironmentAndRecord) {
  auto dir = test::make_temp_dir();
  handover::HandoverRecord rec;
  rec.generation = std::string(32, 'a');
  rec.token = std::string(64, 'b');
  rec.oldPid = static_cast<std::uint32_t>(::getpid());
  rec.oldStartTicks = *handover::process_start_ticks(rec.oldPid);
  rec.gatewayPort = 8302;
  rec.oldGatewayPort = 8300;
  rec.createdAtMs = 1700000000000;
  rec.state = handover::HandoverState::Prepared;
  auto path = handover::handover_record_path(dir);
  ASSERT_TRUE(handover::write_handover_record(path, rec).ok());

  // An ordinary worker whose record is not in old_resumed: nothing.
  auto none = collect_handover_facts(dir);
  EXPECT_FALSE(none.generation || none.previous_gateway_port || none.started_at_ms || none.abort_generation ||
               none.replacement_gateway_port);

  // The old generation resumed after an abort.
  rec.state = handover::HandoverState::OldResumed;
  ASSERT_TRUE(handover::write_handover_record(path, rec).ok());
  auto resumed = collect_handover_facts(dir);
  EXPECT_EQ(resumed.abort_generation, rec.generation);
  EXPECT_EQ(resumed.replacement_gateway_port, 8302);
  EXPECT_EQ(resumed.started_at_ms, 1700000000000u);
  EXPECT_FALSE(resumed.generation.has_value());

  // A replacement: the generation always, the record's facts only when it is its own.
  ::setenv("GPUZ_HANDOVER_GENERATION", rec.generation.c_str(), 1);
  ::setenv("GPUZ_HANDOVER_TOKEN", rec.token.c_str(), 1);
  ::setenv("GPUZ_HANDOVER_GATEWAY_PORT", "8302", 1);
  ::setenv("GPUZ_HANDOVER_OLD_PID", "1", 1);
  // A replacement that has finished its handover (a process-wide flag other tests
  // of this binary may have set) no longer names its generation.
  const std::optional<std::string> generation =
      handover::handover_finished() ? std::nullopt : std::optional<std::string>(rec.generation);
  auto own = collect_handover_facts(dir);
  EXPECT_EQ(own.generation, generation);
  EXPECT_EQ(own.previous_gateway_port, 8300);
  EXPECT_EQ(own.started_at_ms, 1700000000000u);
  EXPECT_FALSE(own.abort_generation.has_value());
  ::setenv("GPUZ_HANDOVER_TOKEN", std::string(64, 'c').c_str(), 1);
  auto foreign = collect_handover_facts(dir);
  EXPECT_EQ(foreign.generation, generation);
  EXPECT_FALSE(foreign.previous_gateway_port.has_value());
  EXPECT_FALSE(foreign.started_at_ms.has_value());

  for (const char* v : {"GPUZ_HANDOVER_GENERATION", "GPUZ_HANDOVER_TOKEN", "GPUZ_HANDOVER_GATEWAY_PORT",
                        "GPUZ_HANDOVER_OLD_PID"})
    ::unsetenv(v);
  std::filesystem::remove_all(dir);
}

// An engine that never lists its images: before, the registration waited the whole
// request limit (120 s) for it, and every command of the session behind it.
TEST(Registration, AnEngineThatDoesNotListItsImagesIsLeftOutOfTheRegistration) {
  std::atomic<bool> answer_images{false};
  test::ScriptedUnixServer engine([&](const std::string& line, test::ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(test::http_answer(200, "OK", "OK", {"Api-Version: 1.41"}));
    } else if (line.find("/images/json") != std::string::npos && answer_images) {
      conn.send(test::http_answer(200, "OK", R"([{"Id":"sha256:1","RepoTags":["img:1"],"Size":1,"Created":1}])",
                                  {"Content-Type: application/json"}));
    }
    // Otherwise the request is never answered.
  });
  test::EnvGuard env;
  env.set("DOCKER_HOST", "unix://" + engine.path());
  test::TempDir dir;
  const auto saved = registration_images_limit();
  registration_images_limit() = std::chrono::milliseconds(300);

  auto types_sent = [&](bool answer) {
    answer_images = answer;
    test::ContextFixture f;
    ModuleContext c = *f.ctx;
    c.config.paths.machine_id_file = dir.path / "machine-id";
    c.config.paths.runtime_dir = dir.path / "run";
    auto r = block_on(queue_registration(c, SessionPreparation{}, "wss://127.0.0.1:8443/ws"));
    EXPECT_TRUE(r.ok()) << (r ? std::string() : r.error().message());
    std::vector<std::string> types;
    while (auto m = f.rx().try_receive()) types.push_back(m->type);
    return types;
  };
  EXPECT_EQ(types_sent(false), (std::vector<std::string>{"worker:register", "worker:gpu_inventory"}));
  EXPECT_EQ(types_sent(true),
            (std::vector<std::string>{"worker:register", "worker:gpu_inventory", "worker:images_event"}));
  registration_images_limit() = saved;
}

namespace {

std::string shell(const std::string& command) { return gpuz::test::shell_output(command); }

// The SubjectPublicKeyInfo of a key file and of a certificate request, as openssl prints them.
std::string key_spki(const std::filesystem::path& key) { return shell("openssl pkey -pubout -in " + key.string()); }
std::string csr_spki(const std::string& csr_pem, const std::filesystem::path& scratch) {
  { std::ofstream(scratch, std::ios::trunc) << csr_pem; }
  return shell("openssl req -noout -pubkey -in " + scratch.string());
}

}  // namespace

TEST(Registration, DataGatewayKeyMadeOnceAndItsRequestEverySession) {
  gpuz::test::TempDir dir;
  // An enrolled worker's identity folder.
  const auto identity = dir.path / "identity";
  std::filesystem::create_directories(identity);
  const auto key = identity / "data_gateway_key.pem";
  auto first = block_on(data_gateway_certificate_request(identity));
  ASSERT_TRUE(first);
  EXPECT_EQ(gpuz::test::mode_of(key), 0600u);
  const std::string key_text = gpuz::test::slurp(key);
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----")) << key_text.substr(0, 40);
  EXPECT_NE(shell("openssl pkey -text -noout -in " + key.string()).find("Private-Key: (2048 bit"), std::string::npos);
  EXPECT_EQ(csr_spki(*first, dir.path / "csr.pem"), key_spki(key));
  // The next session reuses the key.
  auto second = block_on(data_gateway_certificate_request(identity));
  ASSERT_TRUE(second);
  EXPECT_EQ(gpuz::test::slurp(key), key_text);
  EXPECT_EQ(csr_spki(*second, dir.path / "csr.pem"), key_spki(key));
}

TEST(Registration, DataGatewayKeyFailuresLeaveTheRequestOut) {
  gpuz::test::TempDir dir;
  test::LogCapture logs;
  // The identity directory cannot be made: a file holds its place.
  { std::ofstream(dir.path / "blocked") << "x"; }
  EXPECT_EQ(block_on(data_gateway_certificate_request(dir.path / "blocked")), std::nullopt);
  EXPECT_EQ(logs.count({"data-gateway key persist failed",
                        "path=" + (dir.path / "blocked" / "data_gateway_key.pem").string(), "error="}),
            1u)
      << logs.text();
  // A key that is no key.
  std::filesystem::create_directories(dir.path / "id");
  { std::ofstream(dir.path / "id" / "data_gateway_key.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"; }
  EXPECT_EQ(block_on(data_gateway_certificate_request(dir.path / "id")), std::nullopt);
  EXPECT_EQ(logs.count({"data-gateway CSR build failed"}), 1u) << logs.text();
}

TEST(Registration, DataGatewayKeysFollowTheSwitch) {
  gpuz::test::TempDir dir;
  auto payload_with = [&](const char* value) {
    gpuz::test::EnvGuard env;
    env.set("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    if (value) env.set("GPUZ_DATA_GATEWAY", value);
    else env.unset("GPUZ_DATA_GATEWAY");
    env.unset("GPUZ_DATA_PORT");
    test::ContextFixture f;
    ModuleContext c = *f.ctx;
    c.config.paths.identity_dir = dir.path / "identity";
    std::filesystem::create_directories(c.config.paths.identity_dir);
    c.config.paths.machine_id_file = dir.path / "machine-id";
    c.config.paths.runtime_dir = dir.path / "run";
    auto r = block_on(queue_registration(c, SessionPreparation{}, "wss://127.0.0.1:8443/ws"));
    EXPECT_TRUE(r.ok()) << (r ? std::string() : r.error().message());
    auto m = f.rx().try_receive();
    return m ? m->payload : Json();
  };
  for (const char* off : {"off", "Off", "OFF"}) {
    auto p = payload_with(off);
    EXPECT_FALSE(p.contains("dataGatewayCsr")) << off;
    EXPECT_FALSE(p["capabilities"].contains("dataGateway")) << off;
    EXPECT_FALSE(p["capabilities"].contains("dataGatewayPort")) << off;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "identity" / "data_gateway_key.pem"));
  for (const char* on : {static_cast<const char*>(nullptr), "0", "false", ""}) {
    auto p = payload_with(on);
    EXPECT_TRUE(p.value("dataGatewayCsr", std::string()).starts_with("-----BEGIN CERTIFICATE REQUEST-----"))
        << (on ? on : "(unset)");
    EXPECT_EQ(p["capabilities"]["dataGateway"], true);
    EXPECT_EQ(p["capabilities"]["dataGatewayPort"], 8300);
  }
}
