// The engine client against a scripted Unix-socket server: the API version it
// settles on, the texts of failed calls, the reuse of one connection, and the
// event stream however its bytes are cut.
#include "workloads/docker_client.hpp"

#include "support/co_test.hpp"
#include "support/standins/scripted_unix_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace gpuz {
namespace {

using test::chunk;
using test::chunked_head;
using test::http_answer;
using test::ScriptedConnection;
using test::ScriptedUnixServer;

// Throws the open error so that the running test fails with its text, instead of reading a client
// out of a failed result.
std::shared_ptr<const DockerClient> open_or_die(const std::string& path) {
  auto c = open_docker_client(path);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

// Answers the ping with `version` (no header when empty) and every listing with [].
ScriptedUnixServer::Script engine_of_version(std::string version) {
  // `version` is captured by value because the server runs the script after this function has
  // returned.
  return [version](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      std::vector<std::string> h;
      if (!version.empty()) h.push_back("Api-Version: " + version);
      conn.send(http_answer(200, "OK", "OK", h));
      return;
    }
    conn.send(http_answer(200, "OK", "[]", {"Content-Type: application/json"}));
  };
}

// The version the engine names in its ping answer, and the one expected in the request paths that
// follow.
struct VersionCase {
  const char* engine;
  const char* used;
};

class DockerClientVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DockerClientVersion, RequestsUseTheLowerOfOursAndTheEngines) {
  ScriptedUnixServer server(engine_of_version(GetParam().engine));
  auto client = open_or_die(server.path());
  // The client goes in as a parameter so that the coroutine frame owns a reference; a capture
  // would live in the lambda object instead.
  block_on([](std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    auto pong = co_await c->ping();
    EXPECT_TRUE(pong.ok());
    auto list = co_await c->list_containers(ContainerListOptions{.all = true, .filters = {}});
    EXPECT_TRUE(list.ok());
  }(client));
  auto reqs = server.requests();
  // Two requests and not three: the listing relies on the ping already made.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "GET /_ping HTTP/1.1");
  EXPECT_EQ(reqs[1], std::string("GET /v") + GetParam().used + "/containers/json?all=1 HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(Versions, DockerClientVersion,
                         ::testing::Values(VersionCase{"1.45", "1.45"}, VersionCase{"1.41", "1.41"},
                                           VersionCase{"1.47", "1.45"}, VersionCase{"1.9", "1.9"},
                                           VersionCase{"", "1.45"}, VersionCase{"garbage", "1.45"}));

// A call on a fresh client sends the ping by itself and then uses the lowered version, so callers
// need not ping first.
TEST(DockerClient, FirstCallWithoutPingSettlesTheVersionFirst) {
  ScriptedUnixServer server(engine_of_version("1.41"));
  auto client = open_or_die(server.path());
  auto images = block_on(client->list_images());
  ASSERT_TRUE(images.ok()) << images.error();
  auto reqs = server.requests();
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
  // One ping and five listings: the version is settled once and kept, and all six requests share a
  // connection.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 1);
}

// The client learns that a kept connection is dead only when it tries to use it again. It must
// then connect anew and repeat the request without the caller seeing an error.
TEST(DockerClient, ReconnectsWhenTheEngineClosedAnIdleConnection) {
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
  // One ping and three listings, so no listing reached the engine twice.
  EXPECT_EQ(server.requests().size(), 4u);
}

// The filter map is sent as percent-encoded JSON: %7B%22status%22 is {"status", and %5B opens the
// list of values. With `all` false that parameter is left out.
TEST(DockerClient, FiltersGoAsTheEnginesEncodedJsonMap) {
  ScriptedUnixServer server(engine_of_version("1.41"));
  auto client = open_or_die(server.path());
  auto list = block_on(client->list_containers(ContainerListOptions{.all = false, .filters = {{"status", "running"}}}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(server.requests().back(),
            "GET /v1.41/containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D HTTP/1.1");
  // Pairs with the same key are gathered into one list in the order given, and the keys come out
  // sorted: the two "type" pairs become one array, after "event".
  EXPECT_EQ(docker_filters_json({{"type", "container"}, {"type", "image"}, {"event", "die"}}),
            R"({"event":["die"],"type":["container","image"]})");
}

// `answer` is a whole HTTP answer and `text` the error that a call should report for it.
struct ErrorCase {
  const char* name;
  std::string answer;
  const char* text;
};

class DockerClientErrors : public ::testing::TestWithParam<ErrorCase> {};

// The ping gets the same answer as any other request, so the version is not settled by a good ping
// here. Whether a call fails on that ping or on its own request, the caller reads the engine's
// text.
TEST_P(DockerClientErrors, AFailedCallSaysWhatTheEngineSaid) {
  const std::string answer = GetParam().answer;
  ScriptedUnixServer server([answer](const std::string&, ScriptedConnection& conn) { conn.send(answer); });
  auto client = open_or_die(server.path());
  auto pong = block_on(client->ping());
  ASSERT_FALSE(pong.ok());
  EXPECT_EQ(pong.error(), GetParam().text);
  auto inspect = block_on(client->inspect_container("abc"));
  ASSERT_FALSE(inspect.ok());
  EXPECT_EQ(inspect.error(), GetParam().text);
  auto list = block_on(client->list_containers(ContainerListOptions{}));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), GetParam().text);
}

// A non-empty "message" in a JSON body is the error text. A body that is no JSON, or whose message
// is empty, gives the status code and reason instead. The names use underscores because gtest
// accepts just letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Answers, DockerClientErrors,
    ::testing::Values(
        ErrorCase{"message", http_answer(500, "Internal Server Error", R"({"message":"engine is unwell"})"),
                  "engine is unwell"},
        ErrorCase{"no_json", http_answer(503, "Service Unavailable", "try later"), "503 Service Unavailable"},
        ErrorCase{"empty_message", http_answer(404, "Not Found", R"({"message":""})"), "404 Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

// The socket is looked for on opening, so a wrong path shows up before the first request.
TEST(DockerClient, OpeningAMissingSocketFailsWithoutSending) {
  auto c = open_docker_client("/nonexistent/docker.sock");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Socket not found: /nonexistent/docker.sock");
}

// The client is opened while the socket still exists, and the server is gone by the end of the
// inner block. The failure therefore comes from the call, and its text has to name the socket.
TEST(DockerClient, AnEngineThatIsGoneIsATransportError) {
  std::string path;
  std::shared_ptr<const DockerClient> client;
  {
    ScriptedUnixServer server(engine_of_version("1.41"));
    // Copied, since the server that owns the path is destroyed before the path is compared.
    path = server.path();
    client = open_or_die(path);
  }
  auto pong = block_on(client->ping());
  ASSERT_FALSE(pong.ok());
  EXPECT_NE(pong.error().find(path), std::string::npos) << pong.error();
}

// Records end at a newline and not at a chunk border, so the reader has to keep the unfinished
// rest of a chunk until more arrives. Three outcomes of next() are told apart: an event, an error
// item for a record that cannot be read, and an empty optional at the end.
TEST(DockerClient, EventsArriveWhole_HoweverTheBytesAreCut) {
  const std::string a = R"({"Type":"container","Action":"start","Actor":{"ID":"id-1","Attributes":{"name":"infer-a"}}})";
  const std::string b = R"({"Type":"container","Action":"die","Actor":{"ID":"id-2","Attributes":{"name":"/x","exitCode":"0"}}})";
  ScriptedUnixServer server([&](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: 1.41"}));
      return;
    }
    // Event a cut in three, then the end of a and all of b in one chunk, then
    // a record that is not JSON, then the end of the stream.
    conn.send(chunked_head(200));
    // Event a is cut after 5 and after 25 bytes. The third chunk finishes it and already carries
    // the first ten bytes of b, which must not be lost when a is handed out.
    conn.send(chunk(a.substr(0, 5)));
    conn.send(chunk(a.substr(5, 20)));
    conn.send(chunk(a.substr(25) + "\n" + b.substr(0, 10)));
    conn.send(chunk(b.substr(10) + "\n"));
    conn.send(chunk("not json\n"));
    // A chunk of no bytes ends a chunked HTTP body, so the stream closes cleanly and not as a
    // broken connection.
    conn.send(chunk(""));
    conn.close();
  });
  auto client = open_or_die(server.path());
  block_on([](std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    DockerFilters containers_only;
    containers_only.emplace_back("type", "container");
    auto s = co_await c->events(std::move(containers_only));
    // gtest's own ASSERT macros leave with a plain return, which a coroutine does not allow.
    CO_ASSERT_TRUE(s.ok());
    auto first = co_await (*s)->next();
    CO_ASSERT_TRUE(first && first->ok());
    EXPECT_EQ((*first)->action, "start");
    EXPECT_EQ((*first)->actor_id, "id-1");
    EXPECT_EQ((*first)->attributes.at("name"), "infer-a");
    auto second = co_await (*s)->next();
    CO_ASSERT_TRUE(second && second->ok());
    EXPECT_EQ((*second)->action, "die");
    EXPECT_EQ((*second)->attributes.at("exitCode"), "0");
    // The unreadable record is an item of its own, and the stream can still be read after it.
    auto third = co_await (*s)->next();
    CO_ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->ok());
    auto end = co_await (*s)->next();
    EXPECT_FALSE(end.has_value());
  }(client));
  EXPECT_EQ(server.requests().back(), "GET /v1.41/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D HTTP/1.1");
}

TEST(DockerClient, PullProgressRunsToItsEndOrToTheErrorItem) {
  // The first pull ends normally; the second reports its failure inside the
  // stream under a success status, as the engine does.
  int pulls = 0;
  // Every request but the ping counts as a pull. The script refers to `pulls`, which is declared
  // before the server and so outlives it.
  ScriptedUnixServer server([&](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: 1.45"}));
      return;
    }
    conn.send(chunked_head(200));
    conn.send(chunk(R"({"status":"Pulling from app","id":"1"})" "\n" R"({"status":"Downloading","progressDetail":{"current":1}})" "\n"));
    if (++pulls == 2) conn.send(chunk(R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})" "\n"));
    conn.send(chunk(""));
    conn.close();
  });
  auto client = open_or_die(server.path());
  // Counts the progress items of a pull, or gives the first error; the prefix "open: " marks a
  // pull that was refused before any progress came.
  auto drain = [](std::shared_ptr<const DockerClient> c, std::string image,
                  std::string tag) -> awaitable<Result<int, std::string>> {
    auto s = co_await c->pull_image(std::move(image), std::move(tag));
    if (!s) co_return Err{"open: " + s.error()};
    int items = 0;
    // A bound on the reading, so that a stream that does not end fails the test instead of looping
    // for good.
    for (int round = 0; round < 10; ++round) {
      auto item = co_await next_pull_progress(**s);
      if (!item) co_return Err{item.error()};
      // An empty optional inside a good result is the regular end of the stream.
      if (!*item) co_return items;
      ++items;
    }
    co_return Err{std::string("the stream did not end")};
  };
  auto done = block_on(drain(client, "127.0.0.1:5000/app", "1"));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 2);
  // Image and tag go as separate parameters, with the colon and the slash of the registry address
  // percent-encoded.
  EXPECT_EQ(server.requests().back(), "POST /v1.45/images/create?fromImage=127.0.0.1%3A5000%2Fapp&tag=1 HTTP/1.1");
  // A reference by digest goes whole into fromImage with an empty tag. This is the second pull, so
  // its third record is the error: the two progress items before it come through, and the success
  // status does not hide the failure.
  auto failed = block_on(drain(client, "127.0.0.1:5000/app@sha256:ab", ""));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "manifest unknown");
  EXPECT_EQ(server.requests().back(),
            "POST /v1.45/images/create?fromImage=127.0.0.1%3A5000%2Fapp%40sha256%3Aab&tag= HTTP/1.1");
}

// The engine refuses before any stream starts, so events() itself fails and there is no stream to
// read the error from.
TEST(DockerClient, ARefusedSubscriptionIsAnError) {
  ScriptedUnixServer server([](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: 1.41"}));
      return;
    }
    conn.send(http_answer(400, "Bad Request", R"({"message":"invalid filter 'type=nope'"})"));
  });
  auto client = open_or_die(server.path());
  auto s = block_on(client->events({{"type", "nope"}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "invalid filter 'type=nope'");
}

// Odd parts are dropped and the rest is kept: the 7 in the list is skipped, so two records remain,
// null names read as none, and the label with a number for its value goes. A port without
// PublicPort has no public port, which is not the same as 0. An answer that is no array fails as a
// whole.
TEST(DockerClientRecords, ContainerListKeepsNamesPortsAndLabels) {
  auto list = parse_container_list(R"([
    {"Id":"a1","Names":["/recipe-x"],"Image":"img","State":"exited","Labels":{"k":"v","n":1},
     "Ports":[{"IP":"0.0.0.0","PrivatePort":8000,"PublicPort":18000,"Type":"tcp"},{"PrivatePort":9000,"Type":"tcp"}]},
    {"Id":"b2","Names":null,"State":"running"},
    7
  ])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.id(), "a1");
  EXPECT_EQ(a.image(), "img");
  EXPECT_EQ(a.state(), "exited");
  EXPECT_EQ(std::vector<std::string_view>(a.names().begin(), a.names().end()),
            std::vector<std::string_view>{"/recipe-x"});
  EXPECT_EQ(a.labels(), (DockerLabels{{"k", "v"}}).view());
  const auto ports = a.ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].public_port, std::optional<std::uint16_t>(18000));
  EXPECT_EQ(ports[0].private_port, 8000);
  EXPECT_EQ(ports[0].ip, "0.0.0.0");
  EXPECT_EQ(ports[0].type, "tcp");
  EXPECT_FALSE(ports[1].public_port.has_value());
  EXPECT_EQ(ports[1].private_port, 9000);
  EXPECT_TRUE((*list)[1].names().empty());
  EXPECT_EQ((*list)[1].id(), "b2");
  EXPECT_EQ((*list)[1].state(), "running");
  EXPECT_FALSE(parse_container_list("{}").ok());
}

// The list is read member by member as it is scanned; each member reads as a
// whole record of the answer would: the last of a repeated key stands, a member of
// another type than its own reads as empty, and nothing else in a record matters.
TEST(DockerClientRecords, ContainerListMembersReadAsTheLastOfEachKeyOfItsOwnType) {
  struct Case {
    // One record of the list, without the brackets around it; the other fields are what it should
    // read as.
    std::string text;
    std::string id, image, state, image_id;
    std::vector<std::string> names;
    DockerLabels labels;
    std::vector<std::tuple<std::string, std::uint16_t, std::optional<std::uint16_t>, std::string>> ports;
  };
  using P = std::optional<std::uint16_t>;
  // The last of a repeated key counts even when its type is wrong: an Id of "a" and then 7 reads
  // as empty and does not fall back to "a". A private port that is no whole number from 0 to 65535
  // reads as 0, a public one as absent, so 65535 is kept and 65536 is not. A public port of 0
  // stays 0. Members of the same name deeper down, as in HostConfig, do not count.
  const std::vector<Case> cases = {
      {R"({"Id":"a","Id":"b","Image":"i","State":"s","ImageID":"sha256:x"})", "b", "i", "s", "sha256:x", {}, {}, {}},
      {R"({"Id":{"x":"y"},"Image":["i"],"State":null,"ImageID":5})", "", "", "", "", {}, {}, {}},
      {R"({"Id":"a","Id":7})", "", "", "", "", {}, {}, {}},
      {R"({"Names":["/a",3,["/x"],{"y":"/z"},"/b"]})", "", "", "", "", {"/a", "/b"}, {}, {}},
      {R"({"Names":["/a"],"Names":"/b"})", "", "", "", "", {}, {}, {}},
      {R"({"Names":["/a"],"Names":["/c"]})", "", "", "", "", {"/c"}, {}, {}},
      {R"({"Labels":{"k":"v","k":2,"m":1,"m":"w","n":{"deep":"x"},"o":"p"}})", "", "", "", "", {},
       {{"m", "w"}, {"o", "p"}}, {}},
      {R"({"Labels":{"a":"1"},"Labels":{"b":"2"}})", "", "", "", "", {}, {{"b", "2"}}, {}},
      {R"({"Labels":{"a":"1"},"Labels":["b"]})", "", "", "", "", {}, {}, {}},
      {R"({"Ports":[{"IP":"127.0.0.1","PrivatePort":8000,"PublicPort":18000,"Type":"tcp"},
                    {"PrivatePort":-1,"PublicPort":70000},{"PrivatePort":80.0,"PublicPort":"81"},
                    {"PrivatePort":1,"PrivatePort":2,"PublicPort":3,"PublicPort":null,"IP":[],"Type":"udp"},
                    7,["x"]]})",
       "", "", "", "", {}, {},
       {{"127.0.0.1", 8000, P(18000), "tcp"}, {"", 0, P(), ""}, {"", 0, P(), ""}, {"", 2, P(), "udp"}}},
      {R"({"Ports":[{"PrivatePort":1}],"Ports":{"PrivatePort":2}})", "", "", "", "", {}, {}, {}},
      {R"({"Id":"\u0061\/b","Command":"x","HostConfig":{"Id":"no","Labels":{"k":"v"}},"Mounts":[{"Names":["/m"]}]})",
       "a/b", "", "", "", {}, {}, {}},
      // Port numbers at and past the bounds of a port.
      {R"({"Ports":[{"PrivatePort":65535,"PublicPort":65536},{"PrivatePort":0,"PublicPort":0},)"
       R"({"PrivatePort":100000,"PublicPort":8000.5},{"PrivatePort":-0,"PublicPort":true}]})",
       "", "", "", "", {}, {}, {{"", 65535, P(), ""}, {"", 0, P(0), ""}, {"", 0, P(), ""}, {"", 0, P(), ""}}},
      // Texts written with escapes, as the engine writes '&', '<' and '>'.
      {R"({"Command":"a \u0026\u0026 b \u003c \ud83d\ude00","Labels":{"url":"x\u0026y","b":"c"},"Id":"i"})", "i", "",
       "", "", {}, {{"b", "c"}, {"url", "x&y"}}, {}},
      // Members no record holds, in every form, around and inside the ones it does.
      {R"({"Command":"sh -c \"x\" \u00e9 café","Created":-1.5,"Big":123456789012345678901234567890,"E":1e3,)"
       R"("Ok":true,"No":false,"Nil":null,"Id":"i","HostConfig":{ "A" : [ 1 , { } , [ ] , "x" ] , "B":{"C":{}} },)"
       R"("Ports":[{"Extra":{"Id":"no"},"PrivatePort":1,"More":[0.5,-0,"\/"]}],"Mounts":[],"Status":"Up"})",
       "i", "", "", "", {}, {}, {{"", 1, P(), ""}}},
  };
  for (const auto& c : cases) {
    // Each record as the engine writes it, and again after a first member whose
    // key is written with an escape and blanks around every piece of punctuation,
    // which the list's plain reading leaves to the full scan: both read alike.
    std::string spaced;
    // Blanks may go around punctuation outside strings alone; inside one they would change the
    // value under test.
    bool in_string = false;
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      const char ch = c.text[i];
      if (in_string && ch == '\\') {
        // Copies an escape as a pair, so that the quote in \" does not look like the end of the
        // string. The loop's own step then skips the second character.
        spaced += c.text.substr(i++, 2);
        continue;
      }
      if (ch == '"') in_string = !in_string;
      if (!in_string && (ch == ',' || ch == ':' || ch == '[' || ch == ']' || ch == '{' || ch == '}')) {
        spaced += std::string(" ") + ch + "\n";
      } else {
        spaced += ch;
      }
    }
    // The third form cuts the record's opening brace off and writes its own, followed by the key
    // "X" spelled as an escape. No record member has that name, so the expected values stay the
    // same.
    for (const std::string& text : {"[" + c.text + "]", "[ " + c.text + " ]\n",
                                    R"([{"\u0058":0,)" + c.text.substr(1) + "]", "[" + spaced + "]"}) {
      auto list = parse_container_list(text);
      ASSERT_TRUE(list.ok()) << text;
      ASSERT_EQ(list->size(), 1u) << text;
      const DockerContainer& d = list->front();
      EXPECT_EQ(d.id(), c.id) << text;
      EXPECT_EQ(d.image(), c.image) << text;
      EXPECT_EQ(d.state(), c.state) << text;
      EXPECT_EQ(d.image_id(), c.image_id) << text;
      EXPECT_EQ(std::vector<std::string>(d.names().begin(), d.names().end()), c.names) << text;
      EXPECT_EQ(d.labels(), c.labels.view()) << text;
      std::vector<std::tuple<std::string, std::uint16_t, std::optional<std::uint16_t>, std::string>> ports;
      for (const auto& p : d.ports()) ports.emplace_back(p.ip, p.private_port, p.public_port, p.type);
      EXPECT_EQ(ports, c.ports) << text;
    }
  }
  // Anything but a list of JSON is unreadable, whatever it starts with.
  // That holds inside members no record holds as much as anywhere else.
  for (const std::string& text : std::vector<std::string>{"{}", "\"[]\"", "[{\"Id\":\"a\"}", "[{\"Id\":\"a\"}] x", "[{\"Id\":\"a\xff\"}]", "[1,]", "",
                           "[{\"Command\":\"a\xff\"}]", "[{\"Command\":\"a\x01\"}]", "[{\"Command\":\"\\q\"}]",
                           "[{\"HostConfig\":{\"A\":[1,]}}]", "[{\"HostConfig\":{\"A\":1,}}]", "[{\"Created\":01}]",
                           "[{\"Created\":1e999}]", "[{\"Mounts\":[}]", "[{\"Ports\":[{\"X\":tru}]}]",
                           "[{\"HostConfig\":" + std::string(200, '[') + std::string(200, ']') + "}]",
                           "[{\"Labels\":{\"k\":" + std::string(200, '[') + std::string(200, ']') + "}}]",
                           "[{\"Id\":\"a\"}]]", "[{\"Id\":\"a\",}]", "[{\"Id\":\"a\"} {\"Id\":\"b\"}]",
                           "[{\"Id\" \"a\"}]", "[{\"Id\":\"a\"},]", "[{\"Labels\":{\"k\":\"v\",}}]",
                           "[{\"Names\":[\"/a\" \"/b\"]}]", "[{\"Ports\":[{\"PrivatePort\":01}]}]",
                           "[{\"Ports\":[{\"PublicPort\":-}]}]", "[{\"Command\":\"\\udc00\"}]",
                           "[{\"Command\":\"\\ud83d\"}]", "[{\"Command\":\"\\ud83d\\u0041\"}]",
                           "[{\"Command\":\"\\u12\"}]", "[{\"Id\":\"a\"}", "[{\"Id\":\"a"}) {
    // Most of these are slightly damaged lists: a trailing comma, a missing colon, a bad escape,
    // half a surrogate pair, a raw control byte, or a number such as 1e999 that no double holds.
    // Members that are skipped are still checked, or such an answer would pass as a good list. The
    // 200 nested arrays are valid JSON and fail on their depth.
    auto list = parse_container_list(text);
    ASSERT_FALSE(list.ok()) << text;
    // One fixed text for every cause, with nothing of the answer in it.
    EXPECT_EQ(list.error(), "unreadable container list") << text;
  }
}

// A listed container keeps all its members in one block: each reads back exactly
// as it was given, whatever sits next to it, and two records are equal only when
// every member is.
TEST(DockerClientRecords, ARecordReadsBackEachMemberAsItWasGiven) {
  // The length is given because a string made from the bare literal would stop at the NUL and hold
  // just "a".
  const std::string nul("a\0b", 3);
  const std::string long_ip = "fe80:0000:0000:0000:0202:b3ff:fe1e:8329";
  // Empty and absent are kept apart: the third record has one name that is empty, the first has no
  // name. The NUL texts show that lengths, and not terminators, mark where a member ends.
  std::vector<DockerContainer::Fields> cases = {
      {},
      {.id = "a1", .names = {"/one", "/two"}, .image = "img:1", .state = "running",
       .labels = {{"k", "v"}, {"j", ""}}, .ports = {DockerPort{"0.0.0.0", 8000, 18000, "tcp"}},
       .image_id = "sha256:" + std::string(64, 'f')},
      {.id = nul, .names = {""}, .image = "", .state = nul, .labels = {}, .ports = {}, .image_id = ""},
      {.id = "", .names = {}, .image = "", .state = "exited", .labels = {{nul, nul}},
       .ports = {DockerPort{long_ip, 65535, std::nullopt, "udp"}, DockerPort{"", 0, 0, ""}}, .image_id = "x"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DockerContainer::Fields& f = cases[i];
    const DockerContainer c(f);
    EXPECT_EQ(c.id(), f.id) << i;
    EXPECT_EQ(std::vector<std::string>(c.names().begin(), c.names().end()), f.names) << i;
    EXPECT_EQ(c.names().size(), f.names.size()) << i;
    // A record without names gives an empty first name, so callers need not check first.
    EXPECT_EQ(c.first_name(), f.names.empty() ? std::string() : f.names.front()) << i;
    EXPECT_EQ(c.image(), f.image) << i;
    EXPECT_EQ(c.state(), f.state) << i;
    EXPECT_EQ(c.labels(), f.labels.view()) << i;
    EXPECT_EQ(c.image_id(), f.image_id) << i;
    const auto ports = c.ports();
    ASSERT_EQ(ports.size(), f.ports.size()) << i;
    for (std::size_t p = 0; p < ports.size(); ++p) {
      EXPECT_EQ(std::tie(ports[p].ip, ports[p].private_port, ports[p].public_port, ports[p].type),
                std::tie(f.ports[p].ip, f.ports[p].private_port, f.ports[p].public_port, f.ports[p].type))
          << i << " " << p;
    }
    // Its members as values make the same record again.
    EXPECT_EQ(DockerContainer(c.fields()), c) << i;
  }
  // The same bytes split between two members at another place are another record.
  using F = DockerContainer::Fields;
  EXPECT_NE(DockerContainer(F{.id = "ab", .image = ""}), DockerContainer(F{.id = "a", .image = "b"}));
  EXPECT_NE(DockerContainer(F{.names = {"/a", "/b"}}), DockerContainer(F{.names = {"/a"}}));
  // One empty name against none: the texts hold the same bytes, so the number of names has to
  // count in the comparison.
  EXPECT_NE(DockerContainer(F{.names = {""}}), DockerContainer(F{}));
}

// Sizes and creation times read as the engine gave them; one that no signed 64-bit
// field holds is unknown (0), never a wrapped negative figure that the inventory
// and the eviction would read as nothing.
TEST(DockerClientRecords, ImageFiguresOutsideTheirRangeAreUnknown) {
  // `size` and `created` are pieces of JSON put into the record as they stand, which allows a
  // string or a fraction where a number belongs.
  struct Case {
    std::string size, created;
    std::int64_t want_size, want_created;
  };
  // 9223372036854775807 is the largest signed 64-bit value and is kept; one more gives 0.
  // 18446744073709551615 would wrap to -1 if it were merely cast. A real -1 fits the field and
  // passes through unchanged, while 1.5 and a string count as unknown.
  const std::vector<Case> cases = {
      {"1234", "1700000000", 1234, 1700000000},
      {"9223372036854775807", "0", std::numeric_limits<std::int64_t>::max(), 0},
      {"9223372036854775808", "9223372036854775808", 0, 0},
      {"18446744073709551615", "18446744073709551615", 0, 0},
      {"-1", "-5", -1, -5},
      {"1.5", "\"x\"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size + " " + c.created);
    auto images = parse_image_list(R"([{"Id":"sha256:a","Size":)" + c.size + R"(,"Created":)" + c.created +
                                   R"(,"RepoTags":["m:1"]}])");
    ASSERT_TRUE(images.ok()) << images.error();
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].size, c.want_size);
    EXPECT_EQ((*images)[0].created, c.want_created);
    EXPECT_EQ((*images)[0].repo_tags, std::vector<std::string>{"m:1"});
  }
}

// Labels are kept in one block of text, in the order of their keys, whatever order
// they are given in: a value given again replaces the old one in its place, an
// erased label leaves the others whole, and a label added after any of that (the
// engine's own order, at the end) is found with the rest.
TEST(DockerClientRecords, LabelsKeepEachKeyOnceInTheOrderOfTheKeys) {
  // One step on the labels; `value` is unused when `erase` is set.
  struct Op {
    bool erase;
    std::string key, value;
  };
  struct Case {
    std::string name;
    std::vector<Op> ops;
    std::vector<std::pair<std::string, std::string>> kept;  // in the order of the keys
  };
  auto set = [](std::string k, std::string v) { return Op{false, std::move(k), std::move(v)}; };
  auto erase = [](std::string k) { return Op{true, std::move(k), {}}; };
  const std::string nul("a\0b", 3);
  // Replacing a value by a longer or shorter one moves the text after it: with a=1 and b=2,
  // setting a to "one-longer" must leave b readable. Erasing covers the first, middle, last and
  // sole label, and also keys that are not there. "a", "ab" and "abc" show that a key is compared
  // whole and not by its beginning.
  const std::vector<Case> cases = {
      {"in order", {set("a", "1"), set("b", "2"), set("c", "3")}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"out of order", {set("c", "3"), set("a", "1"), set("b", "2")}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"the first again, longer", {set("a", "1"), set("b", "2"), set("a", "one-longer")},
       {{"a", "one-longer"}, {"b", "2"}}},
      {"the middle again, shorter", {set("a", "1"), set("b", "two-long"), set("c", "3"), set("b", "")},
       {{"a", "1"}, {"b", ""}, {"c", "3"}}},
      {"the last again", {set("a", "1"), set("b", "2"), set("b", "22")}, {{"a", "1"}, {"b", "22"}}},
      {"erase the first", {set("a", "1"), set("b", "2"), set("c", "3"), erase("a")}, {{"b", "2"}, {"c", "3"}}},
      {"erase the middle", {set("a", "1"), set("b", "2"), set("c", "3"), erase("b")}, {{"a", "1"}, {"c", "3"}}},
      {"erase the last", {set("a", "1"), set("b", "2"), set("c", "3"), erase("c")}, {{"a", "1"}, {"b", "2"}}},
      {"erase the only one", {set("a", "1"), erase("a")}, {}},
      {"erase what is not there", {set("b", "2"), erase("a"), erase("c"), erase("")}, {{"b", "2"}}},
      {"empty, NUL and non-ASCII texts", {set("\xc3\xa9", "caf\xc3\xa9"), set(nul, nul), set("", "")},
       {{"", ""}, {nul, nul}, {"\xc3\xa9", "caf\xc3\xa9"}}},
      {"a key that begins another", {set("ab", "2"), set("a", "1"), set("abc", "3")},
       {{"a", "1"}, {"ab", "2"}, {"abc", "3"}}},
  };
  for (const auto& c : cases) {
    DockerLabels labels;
    for (const auto& op : c.ops) {
      if (op.erase) {
        labels.erase(op.key);
      } else {
        labels.set(op.key, op.value);
      }
    }
    // The same labels given in the order of their keys make the same block.
    DockerLabels in_order;
    // Built from the expected pairs in key order, so equality shows that the history of sets and
    // erasures leaves no trace.
    for (const auto& [k, v] : c.kept) in_order.set(k, v);
    EXPECT_EQ(labels, in_order) << c.name;
    EXPECT_EQ(labels.empty(), c.kept.empty()) << c.name;
    for (const auto& [k, v] : c.kept) EXPECT_EQ(labels.get(k), std::optional<std::string_view>(v)) << c.name << " " << k;
    // Keys that would sort before, between or after those kept, so that a search which stops at a
    // neighbour is caught. The condition skips a probe that a case really holds.
    for (std::string missing : {"0", "aa", "b0", "zz"}) {
      if (std::none_of(c.kept.begin(), c.kept.end(), [&](const auto& kv) { return kv.first == missing; })) {
        EXPECT_EQ(labels.get(missing), std::nullopt) << c.name << " " << missing;
      }
    }
    // A label after all the others still goes where it belongs.
    labels.set("\xff last", "x");
    in_order.set("\xff last", "x");
    EXPECT_EQ(labels, in_order) << c.name;
    EXPECT_EQ(labels.get("\xff last"), std::optional<std::string_view>("x")) << c.name;
    // A cleared set equals a new one, with nothing left over from before.
    labels.clear();
    EXPECT_TRUE(labels.empty()) << c.name;
    EXPECT_EQ(labels, DockerLabels{}) << c.name;
  }
  // The last of a key given twice stands.
  EXPECT_EQ((DockerLabels{{"k", "1"}, {"j", "0"}, {"k", "2"}}), (DockerLabels{{"j", "0"}, {"k", "2"}}));
}

// A missing action or actor does not make an event unreadable: the optional action and the
// has_actor flag leave the decision to the caller. A record that is no object is an error.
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

// An answer nested far deeper than any real record: before the nesting limit a
// deep inspection or event line overflowed the worker's stack.
std::string nested(std::string_view open, std::size_t levels, std::string_view close, std::string_view inner = "1") {
  // For "[" at three levels with the default inner text this gives [[[1]]].
  std::string s;
  // Room for the whole text at once, since the tests ask for up to half a million levels.
  s.reserve(levels * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(DockerClientRecords, AnswersNestedBeyondTheLimitAreUnreadableNotFatal) {
  // The depth sits in an attribute value, and the whole record fails with it; the event is not
  // passed on with that attribute missing.
  const std::string deep_event = R"({"Type":"container","Actor":{"ID":"x","Attributes":)" +
                                 nested(R"({"a":)", 20000, "}") + "}}";
  auto e = parse_docker_event(deep_event);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "unreadable event record");

  // The list parsers answer too deep a text like any other unreadable one, each with its own fixed
  // wording.
  auto list = parse_container_list("[" + nested("[", 500000, "]") + "]");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "unreadable container list");
  auto images = parse_image_list(nested("[", 200000, "]"));
  ASSERT_FALSE(images.ok());
  EXPECT_EQ(images.error(), "unreadable image list");

  // The engine's error text falls back to the status when its body is too deep.
  EXPECT_EQ(docker_error_text(500, "Internal Server Error", nested(R"({"message":)", 100000, "}", R"("x")")),
            "500 Internal Server Error");

  // A record as deep as the limit still reads; one level more does not.
  auto at_limit = parse_container_inspection(R"({"Config":)" + nested("[", 127, "]") + "}");
  EXPECT_TRUE(at_limit.ok());
  // The record's own object counts as a level: with 127 arrays inside it the depth is 128 and
  // still reads, with 128 arrays it is 129 and fails.
  auto over = parse_container_inspection(R"({"Config":)" + nested("[", 128, "]") + "}");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "unreadable container inspection");
}

// An answer that is too deep costs just the call or the event it belongs to. The client can be
// used after the failed inspection, and the stream gives an error item and then the next event.
TEST(DockerClient, ADeepInspectionOrEventLineFailsThatCallAndTheStreamGoesOn) {
  const std::string deep = R"({"Id":"x","Config":)" + nested("[", 500000, "]") + "}";
  const std::string good = R"({"Type":"container","Action":"die","Actor":{"ID":"id-2","Attributes":{}}})";
  ScriptedUnixServer server([&](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: 1.41"}));
      return;
    }
    // Any request that is neither the ping nor the event stream gets the deep inspection.
    if (line.find("/events") != std::string::npos) {
      conn.send(chunked_head(200));
      conn.send(chunk(R"({"Type":"container","Actor":)" + nested(R"({"ID":)", 20000, "}", R"("y")") + "}\n"));
      conn.send(chunk(good + "\n"));
      conn.send(chunk(""));
      conn.close();
      return;
    }
    conn.send(http_answer(200, "OK", deep, {"Content-Type: application/json"}));
  });
  auto client = open_or_die(server.path());
  block_on([](std::shared_ptr<const DockerClient> c) -> awaitable<void> {
    // This call's error is a record with a `message` and not a bare text as with the other calls.
    auto inspected = co_await c->inspect_container_status("x");
    CO_ASSERT_TRUE(!inspected.ok());
    EXPECT_EQ(inspected.error().message, "unreadable container inspection");
    auto s = co_await c->events({});
    CO_ASSERT_TRUE(s.ok());
    auto first = co_await (*s)->next();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->ok());
    // The reader has moved past the bad line to the start of the next record; without that the
    // good event would be lost as well.
    auto second = co_await (*s)->next();
    CO_ASSERT_TRUE(second && second->ok());
    EXPECT_EQ((*second)->actor_id, "id-2");
  }(client));
}

// Compared part by part as numbers: 1.100 is above 1.45, although it would sort below it as text,
// and a lower major part wins whatever follows it. A version with a missing or malformed part is
// ignored and the first argument stands.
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

namespace gpuz {
namespace {

using test::log_frame;

// The media type is matched without regard to case or to parameters after the semicolon. The
// multiplexed type is believed at either version, the raw one at 1.42 but not at 1.41. No value
// means that the header does not settle it and the container's terminal setting must.
TEST(DockerClientRecords, LogFramingFromTheContentTypeOrTheTerminalSetting) {
  struct Case {
    const char* content_type;
    const char* version;
    std::optional<LogBodyFraming> framing;
  };
  for (const auto& c : {
           Case{"application/vnd.docker.multiplexed-stream", "1.45", LogBodyFraming::Multiplexed},
           Case{"application/vnd.docker.multiplexed-stream", "1.41", LogBodyFraming::Multiplexed},
           Case{"Application/VND.docker.raw-stream; charset=binary", "1.42", LogBodyFraming::Raw},
           Case{"application/vnd.docker.raw-stream", "1.45", LogBodyFraming::Raw},
           // Older engines label framed output raw too.
           Case{"application/vnd.docker.raw-stream", "1.41", std::nullopt},
           Case{"text/plain; charset=utf-8", "1.45", std::nullopt},
           Case{"", "1.45", std::nullopt},
       }) {
    EXPECT_EQ(log_framing_of_content_type(c.content_type, c.version), c.framing)
        << c.content_type << " " << c.version;
  }
  EXPECT_EQ(log_framing_of_inspection(Json::parse(R"({"Config":{"Tty":true}})")), LogBodyFraming::Raw);
  EXPECT_EQ(log_framing_of_inspection(Json::parse(R"({"Config":{"Tty":false}})")), LogBodyFraming::Multiplexed);
  // A container without a Tty member counts as one without a terminal, whose output is framed.
  EXPECT_EQ(log_framing_of_inspection(Json::parse(R"({"Config":{}})")), LogBodyFraming::Multiplexed);
}

// Every piece of output the stream gives, until its end or an error item.
struct ReadOutput {
  // Pieces read before an error are kept next to it, so a test can check both.
  std::vector<std::string> pieces;
  std::optional<std::string> error;
};
// Asks for the last 100 lines and reads to the end. A request that is refused and a stream that
// breaks later both land in `error`. The parameters are taken by value because the coroutine needs
// them for as long as it runs.
ReadOutput read_all(std::shared_ptr<const DockerClient> c, std::string id, bool follow) {
  return block_on([](std::shared_ptr<const DockerClient> c, std::string id, bool follow) -> awaitable<ReadOutput> {
    ReadOutput out;
    auto s = co_await c->container_logs(id, follow, "100");
    if (!s) {
      out.error = s.error();
      co_return out;
    }
    // Bounds the reading, so that a stream which does not end cannot hang the test.
    for (int i = 0; i < 100; ++i) {
      auto item = co_await (*s)->next();
      // An empty optional is the regular end of the stream; a failed result inside it, checked
      // next, is a break.
      if (!item) break;
      if (!*item) {
        out.error = item->error();
        break;
      }
      out.pieces.push_back(**item);
    }
    co_return out;
  }(std::move(c), std::move(id), follow));
}

// An engine of `version` whose log answers carry `content_type` and whose
// containers have a terminal when `tty`; the body is `body` cut in two chunks.
ScriptedUnixServer::Script log_engine(std::string version, std::string content_type, bool tty, std::string body) {
  // Copies everything, as the script runs long after the arguments are gone.
  return [=](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(http_answer(200, "OK", "OK", {"Api-Version: " + version}));
      return;
    }
    // The blank after /json makes this match a path that ends there, which is how the inspection
    // of a container is told from its logs.
    if (line.find("/json ") != std::string::npos) {
      conn.send(http_answer(200, "OK", tty ? R"({"Config":{"Tty":true}})" : R"({"Config":{"Tty":false}})"));
      return;
    }
    if (line.find("/containers/gone/") != std::string::npos) {
      conn.send(http_answer(404, "Not Found", R"({"message":"No such container: gone"})"));
      return;
    }
    std::vector<std::string> h;
    if (!content_type.empty()) h.push_back("Content-Type: " + content_type);
    conn.send(chunked_head(200, h));
    // The shift by three moves the cut away from the border between two frames of equal length.
    // Two one-byte frames make 18 bytes and are cut at 12, inside the second header. A body
    // shorter than five bytes would put the cut past its end, and substr would throw.
    const auto half = body.size() / 2 + 3;
    conn.send(chunk(body.substr(0, half)));
    conn.send(chunk(body.substr(half)));
    conn.send(chunk(""));
    conn.close();
  };
}

// This engine calls framed output raw, so the header is no help at 1.41 and the client inspects
// the container. Without a terminal the output is split into frames, and each piece is one frame's
// text with its header removed, from stdout and stderr alike.
TEST(DockerClient, LogsOfAnOlderEngineAreFramedByTheContainersTerminalSetting) {
  const std::string framed = log_frame(1, "out one\n") + log_frame(2, "err two\n") + log_frame(1, "out three\n");
  ScriptedUnixServer server(log_engine("1.41", "application/vnd.docker.raw-stream", false, framed));
  auto out = read_all(open_or_die(server.path()), "c1", true);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"out one\n", "err two\n", "out three\n"}));
  auto reqs = server.requests();
  // The ping, the logs and then the inspection, which is made once the answer's content type has
  // left the framing open.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1],
            "GET /v1.41/containers/c1/logs?stdout=true&stderr=true&follow=true&timestamps=false&since=0&until=0&tail=100 "
            "HTTP/1.1");
  EXPECT_EQ(reqs[2], "GET /v1.41/containers/c1/json HTTP/1.1");

  // The length of 14 is given because of the NUL in the middle, where the literal would otherwise
  // end.
  const std::string raw_body("raw \x01\x00 bytes\r\n", 14);
  ScriptedUnixServer tty(log_engine("1.41", "", true, raw_body));
  auto raw = read_all(open_or_die(tty.path()), "c1", false);
  EXPECT_FALSE(raw.error);
  // Raw output has no frames, so it may arrive in any pieces; the joined bytes are what must
  // match, control bytes and line ends included.
  std::string joined;
  for (const auto& p : raw.pieces) joined += p;
  EXPECT_EQ(joined, raw_body);
}

// The terminal setting contradicts the content type in both halves, so a client that went by the
// inspection would split the output wrongly.
TEST(DockerClient, LogsOfANewerEngineAreFramedByTheContentTypeWithoutAnInspection) {
  const std::string framed = log_frame(1, "a") + log_frame(2, "b");
  ScriptedUnixServer multiplexed(log_engine("1.45", "application/vnd.docker.multiplexed-stream", true, framed));
  auto m = read_all(open_or_die(multiplexed.path()), "c1", false);
  EXPECT_EQ(m.pieces, (std::vector<std::string>{"a", "b"}));
  // The ping and the logs, with no inspection.
  EXPECT_EQ(multiplexed.requests().size(), 2u);

  ScriptedUnixServer raw(log_engine("1.45", "application/vnd.docker.raw-stream", false, framed));
  auto r = read_all(open_or_die(raw.path()), "c1", false);
  std::string joined;
  for (const auto& p : r.pieces) joined += p;
  // As raw output the frame headers are part of the text and must come through untouched.
  EXPECT_EQ(joined, framed);
  EXPECT_EQ(raw.requests().size(), 2u);
}

// The second frame keeps its 8-byte header and two of its seven bytes. The whole frame before it
// is still delivered, and the end of the stream is then an error, so that a log cut short is not
// taken for a complete one.
TEST(DockerClient, LogsThatBreakOffOrDoNotExistAreErrors) {
  const std::string framed = log_frame(1, "whole\n") + log_frame(1, "cut off").substr(0, 10);
  ScriptedUnixServer server(log_engine("1.41", "", false, framed));
  auto out = read_all(open_or_die(server.path()), "c1", false);
  EXPECT_EQ(out.pieces, std::vector<std::string>{"whole\n"});
  EXPECT_EQ(out.error, "the log stream ended inside a frame");

  // Refused on opening, so the engine's own message is the error.
  auto gone = read_all(open_or_die(server.path()), "gone", false);
  EXPECT_EQ(gone.error, "No such container: gone");

  // Plain text where frames are expected: its first bytes make no valid header, so an error comes
  // before any output is handed out.
  ScriptedUnixServer garbage(log_engine("1.41", "", false, "plain text, not frames\n"));
  auto g = read_all(open_or_die(garbage.path()), "c1", false);
  EXPECT_TRUE(g.pieces.empty());
  ASSERT_TRUE(g.error);
  EXPECT_NE(g.error->find("not a log frame header"), std::string::npos) << *g.error;
}

}  // namespace
}  // namespace gpuz
