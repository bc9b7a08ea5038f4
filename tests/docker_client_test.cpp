// The engine client against a scripted Unix-socket server: the API version it
// settles on, the texts of failed calls, the reuse of one connection, and the
// event stream however its bytes are cut.
#include "docker_client.hpp"

#include "support/co_test.hpp"
#include "support/scripted_unix_server.hpp"

#include <gtest/gtest.h>

namespace gpuz {
namespace {

using test::chunk;
using test::chunked_head;
using test::http_answer;
using test::ScriptedConnection;
using test::ScriptedUnixServer;

// Throws instead of using ASSERT, which needs a function returning void; GoogleTest reports the
// exception as a failure of the running test.
std::shared_ptr<const DockerClient> open_or_die(const std::string& path) {
  auto c = open_docker_client(path);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

// Answers the ping with `version` (no header when empty) and every listing with [].
ScriptedUnixServer::Script engine_of_version(std::string version) {
  // The version is captured by value because the script runs after this function has returned.
  return [version](const std::string& line, ScriptedConnection& conn) {
    // The space after the path makes this an exact match on the unversioned ping; anything else
    // gets the empty list.
    if (line.starts_with("GET /_ping ")) {
      std::vector<std::string> h;
      if (!version.empty()) h.push_back("Api-Version: " + version);
      conn.send(http_answer(200, "OK", "OK", h));
      return;
    }
    conn.send(http_answer(200, "OK", "[]", {"Content-Type: application/json"}));
  };
}

// What the engine reports in its ping, and the version expected in the path of later requests.
struct VersionCase {
  const char* engine;
  const char* used;
};

class DockerClientVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DockerClientVersion, RequestsUseTheLowerOfOursAndTheEngines) {
  ScriptedUnixServer server(engine_of_version(GetParam().engine));
  auto client = open_or_die(server.path());
  // The client is a parameter rather than a capture, so the coroutine frame holds its own
  // reference to it.
  block_on([](std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    auto pong = co_await c->ping();
    EXPECT_TRUE(pong.ok());
    auto list = co_await c->list_containers(ContainerListOptions{.all = true, .filters = {}});
    EXPECT_TRUE(list.ok());
  }(client));
  auto reqs = server.requests();
  // The explicit ping already settled the version, so the listing does not send another.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "GET /_ping HTTP/1.1");
  EXPECT_EQ(reqs[1], std::string("GET /v") + GetParam().used + "/containers/json?all=1 HTTP/1.1");
}

// The client's own version, 1.45, is the ceiling: an engine at 1.47 is still asked in 1.45. 1.9 is
// the lower one because 9 < 45 as numbers, although it sorts higher as text. A missing or
// unreadable version falls back to 1.45.
INSTANTIATE_TEST_SUITE_P(Versions, DockerClientVersion,
                         ::testing::Values(VersionCase{"1.45", "1.45"}, VersionCase{"1.41", "1.41"},
                                           VersionCase{"1.47", "1.45"}, VersionCase{"1.9", "1.9"},
                                           VersionCase{"", "1.45"}, VersionCase{"garbage", "1.45"}));

TEST(DockerClient, FirstCallWithoutPingSettlesTheVersionFirst) {
  ScriptedUnixServer server(engine_of_version("1.41"));
  auto client = open_or_die(server.path());
  auto images = block_on(client->list_images());
  ASSERT_TRUE(images.ok()) << images.error();
  auto reqs = server.requests();
  // The client sent the ping on its own before the first real request, which already carries the
  // engine's lower version.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1], "GET /v1.41/images/json HTTP/1.1");
}

TEST(DockerClient, KeepsOneConnectionAliveAcrossRequests) {
  ScriptedUnixServer server(engine_of_version("1.41"));
  auto client = open_or_die(server.path());
  block_on([](std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto list = co_await c->list_containers(ContainerListOptions{});
      EXPECT_TRUE(list.ok());
    }
  }(client));
  // One ping and five listings: the version is settled once, not per call.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(DockerClient, ReconnectsWhenTheEngineClosedAnIdleConnection) {
  // Each call after the first finds its kept connection closed and has to open another without the
  // caller seeing an error.
  ScriptedUnixServer server([](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: 1.41"}));
    } else {
      conn.send(http_answer(200, "OK", "[]"));
    }
    // The engine drops every connection after one answer, without saying so.
    conn.close();
  });
  auto client = open_or_die(server.path());
  block_on([](std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto list = co_await c->list_containers(ContainerListOptions{});
      EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error());
    }
  }(client));
  // One ping and three listings: reconnecting neither repeats the ping nor makes the server see a
  // request twice.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(DockerClient, FiltersGoAsTheEnginesEncodedJsonMap) {
  ScriptedUnixServer server(engine_of_version("1.41"));
  auto client = open_or_die(server.path());
  // With all set to false the query has no "all" parameter. The filters are percent-encoded JSON,
  // here {"status":["running"]}.
  auto list = block_on(client->list_containers(ContainerListOptions{.all = false, .filters = {{"status", "running"}}}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(server.requests().back(),
            "GET /v1.41/containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D HTTP/1.1");
  // Pairs with the same key are gathered into one array in their given order, while the keys come
  // out sorted: "event" precedes "type" although it was added last.
  EXPECT_EQ(docker_filters_json({{"type", "container"}, {"type", "image"}, {"event", "die"}}),
            R"({"event":["die"],"type":["container","image"]})");
}

// The raw HTTP answer of the engine and the error text the caller must get from it; the name
// becomes the suffix of the test's name.
struct ErrorCase {
  const char* name;
  std::string answer;
  const char* text;
};

class DockerClientErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DockerClientErrors, AFailedCallSaysWhatTheEngineSaid) {
  const std::string answer = GetParam().answer;
  // The script ignores the request line, so whichever request a call sends first, it gets this
  // answer and must fail with the same text.
  ScriptedUnixServer server([answer](const std::string&, ScriptedConnection& conn) { conn.send(answer); });
  auto client = open_or_die(server.path());
  auto pong = block_on(client->ping());
  ASSERT_FALSE(pong.ok());
  EXPECT_EQ(pong.error(), GetParam().text);
  auto inspect = block_on(client->inspect_container("abc"));
  ASSERT_FALSE(inspect.ok());
  EXPECT_EQ(inspect.error(), GetParam().text);
}

// A non-empty "message" in a JSON body is passed on alone. Without one, the text is the status
// code and reason phrase, so a body that is not JSON is not shown. The names use letters and
// underscores because GoogleTest does not accept spaces or punctuation there.
INSTANTIATE_TEST_SUITE_P(
    Answers, DockerClientErrors,
    ::testing::Values(
        ErrorCase{"message", http_answer(500, "Internal Server Error", R"({"message":"engine is unwell"})"),
                  "engine is unwell"},
        ErrorCase{"no_json", http_answer(503, "Service Unavailable", "try later"), "503 Service Unavailable"},
        ErrorCase{"empty_message", http_answer(404, "Not Found", R"({"message":""})"), "404 Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DockerClient, OpeningAMissingSocketFailsWithoutSending) {
  // The missing path is reported when the client is opened, before any call is made.
  auto c = open_docker_client("/nonexistent/docker.sock");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Socket not found: /nonexistent/docker.sock");
}

TEST(DockerClient, AnEngineThatIsGoneIsATransportError) {
  std::string path;
  std::shared_ptr<const DockerClient> client;
  {
    // The client has to be opened while the server lives, since opening fails on a missing socket.
    // The end of this scope takes the server away, and the path is kept for the check below.
    ScriptedUnixServer server(engine_of_version("1.41"));
    path = server.path();
    client = open_or_die(path);
  }
  auto pong = block_on(client->ping());
  ASSERT_FALSE(pong.ok());
  // Only the socket path is required in the text, so the wording around it may vary.
  EXPECT_NE(pong.error().find(path), std::string::npos) << pong.error();
}

TEST(DockerClient, EventsArriveWhole_HoweverTheBytesAreCut) {
  const std::string a = R"({"Type":"container","Action":"start","Actor":{"ID":"id-1","Attributes":{"name":"infer-a"}}})";
  const std::string b = R"({"Type":"container","Action":"die","Actor":{"ID":"id-2","Attributes":{"name":"/x","exitCode":"0"}}})";
  // The events are captured by reference, which works because they are declared before the server
  // and so outlive it.
  ScriptedUnixServer server([&](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: 1.41"}));
      return;
    }
    // Event a cut in three, then the end of a and all of b in one chunk, then
    // a record that is not JSON, then the end of the stream.
    conn.send(chunked_head(200));
    // The first 5 bytes end inside the key "Type", so this piece is not JSON by itself.
    conn.send(chunk(a.substr(0, 5)));
    conn.send(chunk(a.substr(5, 20)));
    // Carries the newline that completes a together with the first 10 bytes of b. The client must
    // hand out a and keep the rest until the next chunk completes it.
    conn.send(chunk(a.substr(25) + "\n" + b.substr(0, 10)));
    conn.send(chunk(b.substr(10) + "\n"));
    conn.send(chunk("not json\n"));
    // A chunk of length zero ends a chunked HTTP body.
    conn.send(chunk(""));
    conn.close();
  });
  auto client = open_or_die(server.path());
  block_on([](std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    DockerFilters containers_only;
    containers_only.emplace_back("type", "container");
    auto s = co_await c->events(std::move(containers_only));
    // The plain ASSERT macros leave with "return", which a coroutine does not allow, hence the CO_
    // forms.
    CO_ASSERT_TRUE(s.ok());
    auto first = co_await (*s)->next();
    // There are two layers to check: the optional is empty at the end of the stream, and the
    // result inside it holds either an event or an error.
    CO_ASSERT_TRUE(first && first->ok());
    EXPECT_EQ((*first)->action, "start");
    EXPECT_EQ((*first)->actor_id, "id-1");
    EXPECT_EQ((*first)->attributes.at("name"), "infer-a");
    auto second = co_await (*s)->next();
    CO_ASSERT_TRUE(second && second->ok());
    EXPECT_EQ((*second)->action, "die");
    EXPECT_EQ((*second)->attributes.at("exitCode"), "0");
    auto third = co_await (*s)->next();
    CO_ASSERT_TRUE(third.has_value());
    // A record that cannot be parsed is an error in its own place and does not end the stream; the
    // next call is what reports the end.
    EXPECT_FALSE(third->ok());
    auto end = co_await (*s)->next();
    EXPECT_FALSE(end.has_value());
  }(client));
  EXPECT_EQ(server.requests().back(), "GET /v1.41/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D HTTP/1.1");
}

TEST(DockerClient, ARefusedSubscriptionIsAnError) {
  ScriptedUnixServer server([](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: 1.41"}));
      return;
    }
    // The ping succeeds, so the refusal belongs to the subscription itself. It comes back from
    // events() and not from a first next().
    conn.send(http_answer(400, "Bad Request", R"({"message":"invalid filter 'type=nope'"})"));
  });
  auto client = open_or_die(server.path());
  auto s = block_on(client->events({{"type", "nope"}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "invalid filter 'type=nope'");
}

TEST(DockerClientRecords, ContainerListKeepsNamesPortsAndLabels) {
  // Odd parts are dropped without failing the list: the entry 7 is no object, the label "n" has a
  // number for its value, and null Names read as empty. That leaves two containers.
  auto list = parse_container_list(R"([
    {"Id":"a1","Names":["/recipe-x"],"Image":"img","State":"exited","Labels":{"k":"v","n":1},
     "Ports":[{"IP":"0.0.0.0","PrivatePort":8000,"PublicPort":18000,"Type":"tcp"},{"PrivatePort":9000,"Type":"tcp"}]},
    {"Id":"b2","Names":null,"State":"running"},
    7
  ])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.names, std::vector<std::string>{"/recipe-x"});
  EXPECT_EQ(a.labels, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_EQ(a.ports.size(), 2u);
  EXPECT_EQ(a.ports[0].public_port, std::optional<std::uint16_t>(18000));
  EXPECT_EQ(a.ports[0].ip, "0.0.0.0");
  // An unpublished port has no public number, which is kept apart from any real value.
  EXPECT_FALSE(a.ports[1].public_port.has_value());
  EXPECT_TRUE((*list)[1].names.empty());
  // The top level must be an array; an object fails the whole parse.
  EXPECT_FALSE(parse_container_list("{}").ok());
}

// Either part may be missing and the event still parses, so a caller has to check before using
// them. Only a record that is no object is an error.
TEST(DockerClientRecords, EventsWithoutActionOrActorAreToldApart) {
  auto no_action = parse_docker_event(R"({"Type":"container","Actor":{"ID":"x"}})");
  ASSERT_TRUE(no_action.ok());
  EXPECT_FALSE(no_action->action.has_value());
  EXPECT_TRUE(no_action->has_actor);
  auto no_actor = parse_docker_event(R"({"Type":"container","Action":"start"})");
  ASSERT_TRUE(no_actor.ok());
  EXPECT_FALSE(no_actor->has_actor);
  EXPECT_FALSE(parse_docker_event("[1]").ok());
}

// Ours comes first, the engine's second. Parts compare as numbers, major before minor: 1.100 is
// above 1.45 because 100 > 45, and 0.99 is below it because 0 < 1. An engine version with a
// missing or partly numeric minor, such as "1." or "1.4x", leaves ours in use.
TEST(DockerClientRecords, LowerApiVersion) {
  EXPECT_EQ(lower_api_version("1.45", "1.41"), "1.41");
  EXPECT_EQ(lower_api_version("1.45", "1.100"), "1.45");
  EXPECT_EQ(lower_api_version("1.45", "2.0"), "1.45");
  EXPECT_EQ(lower_api_version("1.45", "0.99"), "0.99");
  EXPECT_EQ(lower_api_version("1.45", "1."), "1.45");
  EXPECT_EQ(lower_api_version("1.45", "1.4x"), "1.45");
}

}  // namespace
}  // namespace gpuz
