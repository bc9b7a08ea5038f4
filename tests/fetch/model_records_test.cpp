/*
 * Pins down how model references, source references and source plans are read from JSON, down to
 * the exact refusal text, and how the census of running containers decides which cached models are
 * in use. The reading tests are tables: a row's text goes through a reader, and the record is
 * flattened to one string that is compared with the expected one. The census tests feed a fake
 * Docker client with listings and inspections and compare the strings gathered from them.
 */
#include "fetch/model_records.hpp"

#include "cache/census.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::cache;
using namespace gpuz::fetch;

namespace {

// Reads `text` (parsed as a command payload is: a repeated key keeps its last
// value) and gives a short summary of the record, or the refusal text.
template <class F, class S>
std::string read_as(std::string_view text, F read, S summary) {
  // The two failure prefixes keep the stages apart: "parse: " means the text is not JSON, "ERR "
  // means the reader refused a valid document.
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().message;
  auto r = read(json::Node(*v));
  if (!r) return "ERR " + r.error().message;
  return summary(*r);
}

// An absent optional field prints as "-", so a key given as null and a missing key look the same,
// which is what the rows expect. The manifest shows only as present or not.
std::string model_summary(const ModelRef& m) {
  return m.hf_repo + "|" + m.source + "|" + (m.manifest ? "manifest" : "-") + "|" + (m.downloadable ? "dl" : "nodl") +
         "|" + m.revision.value_or("-") + "|" + m.gguf_file.value_or("-");
}

// Prints just the fields that belong to the kind. An origin with a stray `baseUrl` therefore still
// gives plain "origin".
std::string source_summary(const ModelSourceRef& s) {
  switch (s.kind) {
    case ModelSourceRef::Kind::Origin: return "origin";
    case ModelSourceRef::Kind::Peer: return "peer " + s.base_url + " " + s.grant + " " + s.source.value_or("-");
    case ModelSourceRef::Kind::Upstream: return "upstream " + s.url;
  }
  return "?";
}

// "no plan" and the empty string are different results: the first is an absent plan (JSON null),
// the second a plan whose file list is empty.
std::string plan_summary(const std::optional<ModelSourcePlan>& p) {
  if (!p) return "no plan";
  std::string out;
  // A file prints as path:size:algorithm digest:source count, so `a.bin` of 0 bytes with digest
  // `ab` and no sources becomes "a.bin:0:sha256 ab:0;".
  for (const auto& f : p->files) {
    out += f.rel_path + ":" + std::to_string(f.size_bytes) + ":" +
           (f.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256 ? "sha256 " : "blob ") + f.integrity.digest +
           ":" + std::to_string(f.sources.size()) + ";";
  }
  return out;
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(ModelRecords, ModelRefReadingRules) {
  // A record may also come as an array, in the order hfRepo, source, manifest, downloadable,
  // revision, ggufFile. Optional slots may be cut off the end. In `["org/a","hub"]` the manifest
  // slot (index 2) may be absent, but downloadable (index 3) may not, so the error reports length
  // 3 and not 2. A seventh element is refused as well.
  const Case cases[] = {
      {R"({"hfRepo":"org/a","source":"hub","downloadable":true})", "org/a|hub|-|dl|-|-"},
      {R"({"hfRepo":"org/a","source":"hub"})", "ERR missing field `downloadable`"},
      {R"({"hfRepo":"org/a","source":"hub","downloadable":false,"revision":null,"ggufFile":"m.gguf"})",
       "org/a|hub|-|nodl|-|m.gguf"},
      {R"({"hfRepo":"org/a","source":"hub","downloadable":null})", "ERR invalid type: null, expected a boolean"},
      {R"({"downloadable":true})", "ERR missing field `hfRepo`"},
      {R"({"hfRepo":"org/a","downloadable":true})", "ERR missing field `source`"},
      // Values are read in object order before missing keys are sought.
      {R"({"revision":5})", "ERR invalid type: integer `5`, expected a string"},
      {R"({"hfRepo":"a","source":"s","downloadable":true,"manifest":null,"extra":[1]})", "a|s|-|dl|-|-"},
      {R"({"hfRepo":"a","source":"s","downloadable":true,"manifest":{"version":1}})", "ERR missing field `files`"},
      {R"({"hfRepo":"a","source":"s","downloadable":true,"hfRepo":"b"})", "b|s|-|dl|-|-"},
      {R"(["org/a","hub",null,true])", "org/a|hub|-|dl|-|-"},
      {R"(["org/a","hub"])", "ERR invalid length 3, expected struct ModelRef with 6 elements"},
      {R"(["org/a","hub",null,true,"r","g",1])", "ERR invalid length 7, expected fewer elements in array"},
      {R"("org/a")", "ERR invalid type: string \"org/a\", expected struct ModelRef"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(c.text, read_model_ref, model_summary), c.expected) << c.text;
}

TEST(ModelRecords, SourceRefReadingRules) {
  const Case cases[] = {
      {R"({"kind":"origin","baseUrl":"http://x"})", "origin"},
      {R"({"baseUrl":"http://p","kind":"peer","grant":"g"})", "peer http://p g -"},
      {R"({"kind":"peer","baseUrl":"http://p","grant":"g","source":null})", "peer http://p g -"},
      {R"({"kind":"peer","baseUrl":"http://p","grant":"g","source":"node-b"})", "peer http://p g node-b"},
      {R"({"kind":"peer","baseUrl":"http://p"})", "ERR missing field `grant`"},
      {R"({"kind":"Peer","baseUrl":"http://p","grant":"g"})",
       "ERR unknown variant `Peer`, expected one of `origin`, `peer`, `upstream`"},
      {R"({"kind":"upstream","source":"x"})", "ERR missing field `url`"},
      {R"({"kind":"upstream","url":"https://hub/f"})", "upstream https://hub/f"},
      // The tag is resolved before any other key is looked at.
      {R"({"url":5,"kind":3})", "ERR invalid type: integer `3`, expected variant identifier"},
      {R"({"url":"x"})", "ERR missing field `kind`"},
      {R"([])", "ERR missing field `kind`"},
      {R"(["peer","http://p","g",null])", "peer http://p g -"},
      {R"(["peer","http://p","g"])", "ERR invalid length 2, expected struct variant ModelSourceRef::Peer with 3 elements"},
      {R"(["upstream"])", "ERR invalid length 0, expected struct variant ModelSourceRef::Upstream with 1 element"},
      {R"(7)", "ERR invalid type: integer `7`, expected internally tagged enum ModelSourceRef"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(c.text, read_model_source_ref, source_summary), c.expected) << c.text;
}

TEST(ModelRecords, PlanReadingRules) {
  // Reading checks shape and types only. A path such as "../a", a repeated path and a digest of
  // one letter all pass here; the staging checks the plan's meaning later. Sizes must be written
  // as integers, so 1.0 and 1e3 are refused although their values are whole.
  const Case cases[] = {
      {R"(null)", "no plan"},
      {R"({"files":[]})", ""},
      {R"({"files":[{"relPath":"a.bin","sizeBytes":0,"integrity":{"algorithm":"sha256","digest":"ab"},"sources":[]}]})",
       "a.bin:0:sha256 ab:0;"},
      {R"({"files":[{"relPath":"../a","sizeBytes":3,"integrity":{"digest":"d","algorithm":"git-blob-sha1"},"sources":[{"kind":"origin"}]},{"relPath":"../a","sizeBytes":3,"integrity":["sha256","e"],"sources":[]}]})",
       "../a:3:blob d:1;../a:3:sha256 e:0;"},
      {R"({"files":[{"relPath":"a","sizeBytes":1.0,"integrity":{"algorithm":"sha256","digest":"d"},"sources":[]}]})",
       "ERR invalid type: floating point `1.0`, expected u64"},
      {R"({"files":[{"relPath":"a","sizeBytes":1e3,"integrity":{"algorithm":"sha256","digest":"d"},"sources":[]}]})",
       "ERR invalid type: floating point `1000.0`, expected u64"},
      {R"({"files":[{"relPath":"a","sizeBytes":-1,"integrity":{"algorithm":"sha256","digest":"d"},"sources":[]}]})",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"md5","digest":"d"},"sources":[]}]})",
       "ERR unknown variant `md5`, expected `sha256` or `git-blob-sha1`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256"},"sources":[]}]})",
       "ERR missing field `digest`"},
      {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"d"},"sources":{}}]})",
       "ERR invalid type: map, expected a sequence"},
      {R"({"files":[["a",1]]})", "ERR invalid length 2, expected struct ModelSourcePlanFile with 4 elements"},
      {R"({"files":null})", "ERR invalid type: null, expected a sequence"},
      {R"({})", "ERR missing field `files`"},
      {R"([])", "ERR invalid length 0, expected struct ModelSourcePlan with 1 element"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_as(c.text, read_optional_model_source_plan, plan_summary), c.expected) << c.text;
}

// The directory name stands for the repository id too: `models--org--a` is also sought as `org/a`.
// Either may appear anywhere inside an entry, and case counts, so `ORG/A` is no match.
TEST(WorkloadCensus, ReferencesByDirectoryNameOrRepositoryId) {
  EXPECT_TRUE(census_references_model("models--org--a", {"serve /m/models--org--a/snap"}));
  EXPECT_TRUE(census_references_model("models--org--a", {"x", " HF_MODEL=org/a"}));
  // No word boundary: a longer id that begins with org/a protects org/a too.
  EXPECT_TRUE(census_references_model("models--org--a", {"--model org/a-large"}));
  EXPECT_FALSE(census_references_model("models--org--a", {"--model ORG/A", "models--org--b"}));
  EXPECT_FALSE(census_references_model("models--org--a", {}));
}

DockerContainer::Fields listed(std::string id, std::vector<std::string> names) {
  DockerContainer::Fields c;
  c.id = std::move(id);
  c.names = std::move(names);
  c.state = "running";
  return c;
}

CO_TEST(WorkloadCensus, ManagedContainersFromTheirCommandAndEnvironment) {
  // The first name decides whether a container is managed. c2 is left out because its
  // managed-looking name comes second, and c3 because it has no name. c4 is managed but has no
  // inspection yet, like a container that went away after the listing, and is skipped without an
  // error.
  test::FakeDockerClient docker;
  docker.containers = {listed("c1", {"/infer-a"}), listed("c2", {"/other", "/infer-b"}), listed("c3", {}),
                       listed("c4", {"/recipe-gone"}), listed("c5", {"/x/bench-infer-c"}), listed("c6", {"/engine-test-d"})};
  docker.inspections["c1"] = Json{{"Config", {{"Cmd", {"serve", "--model", "org/a"}}, {"Env", {"A=1", "B=2"}}}}};
  docker.inspections["c2"] = Json{{"Config", {{"Cmd", {"never"}}}}};
  docker.inspections["c5"] = Json{{"Config", {{"Cmd", nullptr}, {"Env", {"HF=models--org--c"}}}}};
  docker.inspections["c6"] = Json{{"Config", {{"Cmd", {"run"}}, {"Env", Json::array()}}}};
  auto census = co_await managed_container_census(docker);
  // The plain ASSERT macros use `return`, which a coroutine may not contain, hence the CO_
  // variants.
  CO_ASSERT_TRUE(census.ok());
  // An entry is the command joined by spaces, followed by the environment. A null command leaves
  // c5's entry starting with a space, while an empty environment adds nothing after c6's "run".
  EXPECT_EQ(*census, (WorkloadCensus{"serve --model org/a A=1 B=2", " HF=models--org--c", "run"}));

  // c4 can now be inspected but has no config. That fails the whole census instead of skipping the
  // container, since what it uses cannot be known.
  docker.inspections["c4"] = Json{{"State", "running"}};
  auto no_config = co_await managed_container_census(docker);
  CO_ASSERT_TRUE(!no_config.ok());
  EXPECT_EQ(no_config.error(), "running container c4 has no config");

  docker.containers = {listed("", {"/infer-x"})};
  auto no_id = co_await managed_container_census(docker);
  CO_ASSERT_TRUE(!no_id.ok());
  EXPECT_EQ(no_id.error(), "a running managed container has no id");

  docker.list_error = "engine down";
  auto failed = co_await managed_container_census(docker);
  CO_ASSERT_TRUE(!failed.ok());
  EXPECT_EQ(failed.error(), "cannot list running containers: engine down");
  EXPECT_EQ(census_unavailable_error(failed.error()).text(),
            "workload census unavailable, nothing deleted: cannot list running containers: engine down");
}

}  // namespace
