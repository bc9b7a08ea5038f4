// The test controller answers the worker's own requests (eviction advice, grant
// refresh) from scripted payloads, carrying each request's id: checked on the
// controller's own answer step, as later end-to-end staging tests rely on it.
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace gpuz::test {
namespace {

// Writes a Python script that drives the controller's answer step with a fake socket, runs it, and
// compares the JSON it prints with the expected answers.
TEST(TestControllerAnswers, ScriptedPayloadsCarryTheRequestId) {
  TempDir dir;
  const std::string script = (dir.path / "answers.py").string();
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python starts. In it, `__new__` creates the controller without running `__init__`, so
  // config, answers_used and ws_log are set by hand before the first call.
  std::ofstream(script) << R"(import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
import test_controller as tc

class Ws:
    def __init__(self):
        self.sent = []
    async def send_str(self, text):
        self.sent.append(json.loads(text))

c = tc.Controller.__new__(tc.Controller)
c.config = {"answers": {
    "worker:eviction_advice_request": [{"allowed": [{"hfRepo": "org/a"}]}, {"allowed": []}],
    "worker:transfer_grant_refresh_request": [None, {"grant": "g2"}],
}}
c.answers_used = {}
c.ws_log = lambda *a, **k: None
ws = Ws()
frames = [
    {"type": "worker:eviction_advice_request", "payload": {"requestId": "n-1-1"}},
    {"type": "worker:activity", "payload": {"requestId": "x"}},
    {"type": "worker:eviction_advice_request", "payload": {"requestId": "n-1-2"}},
    {"type": "worker:eviction_advice_request", "payload": {"requestId": "n-1-3"}},
    {"type": "worker:transfer_grant_refresh_request", "payload": {"requestId": "g-1"}},
    {"type": "worker:transfer_grant_refresh_request", "payload": {"requestId": "g-2"}},
]
async def main():
    for f in frames:
        await c.answer_request(ws, 0, json.dumps(f))
    await c.answer_request(ws, 0, "not json")
asyncio.run(main())
print(json.dumps([{"type": m["type"], "payload": m["payload"]} for m in ws.sent]))
)";
  // The last argument becomes sys.argv[1], which the script puts first on the import path to find
  // test_controller.
  const std::string out = shell_output(std::string(kTestPython) + " " + script + " " + gpuz::test::source_dir() +
                                      "/tests/support/controller");
  const auto sent = nlohmann::json::parse(out);
  // Seven calls give four answers. The advice list holds two payloads, so the third request,
  // n-1-3, gets the last one again; the None entry is used up by g-1 without an answer, and g-2
  // gets the grant. The unscripted worker:activity and the text that is not JSON are passed over.
  const auto expected = nlohmann::json::parse(R"([
    {"type": "cmd:eviction_advice_response", "payload": {"allowed": [{"hfRepo": "org/a"}], "requestId": "n-1-1"}},
    {"type": "cmd:eviction_advice_response", "payload": {"allowed": [], "requestId": "n-1-2"}},
    {"type": "cmd:eviction_advice_response", "payload": {"allowed": [], "requestId": "n-1-3"}},
    {"type": "cmd:transfer_grant_refresh_response", "payload": {"grant": "g2", "requestId": "g-2"}}
  ])");
  EXPECT_EQ(sent, expected) << out;
}

}  // namespace
}  // namespace gpuz::test
