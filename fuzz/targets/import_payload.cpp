// The model-import commands' payloads as the controller sends them (probe, import,
// deletion, cancel), the probe reply it echoes back as the expected plan, and the
// checks of an import or a deletion against that plan. Each record read holds what
// the payload says in every field, and what is written for it reads back as itself.
#include "base/json_record.hpp"
#include "import/records.hpp"
#include "import/validate.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <cstdlib>
#include <string>

namespace json = gpuz::json;
namespace im = gpuz::import;
namespace oracle = gpuz::fuzz;

namespace {

using oracle::or_null;
using oracle::Tree;

// What is written for a record reads back as the same record.
template <class T, class Read>
void round_trip(const T& record, Read read) {
  const json::Value written = im::to_json(record);
  auto again = read(written);
  if (!again) std::abort();
  if (im::to_json(*again) != written) std::abort();
}

// The records under the keys of the payload, read straight from their fields.
Tree seen(const im::ModeAvailability& m) { return Tree{{"available", m.available}, {"reason", or_null(m.reason)}}; }

Tree seen(const im::ProbeModes& m) {
  return Tree{{"link", seen(m.link)}, {"move", seen(m.move)}, {"copy", seen(m.copy)}};
}

Tree seen(const im::ProbeImportUnit& u) {
  Tree t = {{"kind", std::string(im::unit_kind_name(u.kind))},
            {"id", u.id},
            {"label", u.label},
            {"size_bytes", u.size_bytes},
            {"modes", seen(u.modes)}};
  if (u.kind == im::UnitKind::RawWeights) return t;
  t["hf_repo"] = u.hf_repo;
  t["revision"] = u.revision;
  if (u.kind == im::UnitKind::Repository) return t;
  t["group_key"] = u.group_key;
  t["weight_bytes"] = u.weight_bytes;
  t["shared_bytes"] = u.shared_bytes;
  t["shard_count"] = u.shard_count;
  return t;
}

Tree seen(const im::ProbeRepository& r) {
  return Tree{{"hfRepo", r.hfRepo},
              {"revision", r.revision},
              {"sizeBytes", r.sizeBytes},
              {"sourceRelativePath", r.sourceRelativePath},
              {"unitIds", r.unitIds},
              {"rootFullyListed", r.rootFullyListed},
              {"modes", seen(r.modes)}};
}

template <class T>
Tree seen_list(const std::vector<T>& list) {
  Tree out = Tree::array();
  for (const auto& e : list) out.push_back(seen(e));
  return out;
}

Tree seen(const im::ProbeModelFolderResponse& r) {
  return Tree{{"kind", std::string(im::folder_kind_name(r.kind))},
              {"canonicalPath", r.canonicalPath},
              {"repoCount", r.repoCount},
              {"totalBytes", r.totalBytes},
              {"sourceOwnership", std::string(im::ownership_name(r.sourceOwnership))},
              {"suggestedSlug", or_null(r.suggestedSlug)},
              {"repositories", seen_list(r.repositories)},
              {"units", seen_list(r.units)},
              {"modes", seen(r.modes)}};
}

Tree seen(const im::ImportModelFolderPayload& p) {
  return Tree{{"operationId", p.operationId},
              {"path", p.path},
              {"mode", std::string(im::import_mode_name(p.mode))},
              {"slug", or_null(p.slug)},
              {"expectedRootSha256", or_null(p.expectedRootSha256)},
              {"expected", seen(p.expected)},
              {"selectedUnitIds", p.selectedUnitIds}};
}

Tree seen(const im::DeleteModelFolderUnitsPayload& p) {
  return Tree{{"path", p.path}, {"expected", seen(p.expected)}, {"selectedUnitIds", p.selectedUnitIds}};
}

const oracle::Shape& probe_reply_shape() {
  static const auto shape = [] {
    const auto mode = oracle::record_shape({"available", oracle::optional_member("reason")});
    const auto modes = oracle::record_shape({{"link", mode}, {"move", mode}, {"copy", mode}});
    const auto repository = oracle::record_shape(
        {"hfRepo", "revision", "sizeBytes", "sourceRelativePath", "unitIds", "rootFullyListed", {"modes", modes}});
    const auto unit = oracle::variants_shape(
        "kind",
        {{"repository", oracle::record_shape({"id", "label", "size_bytes", {"modes", modes}, "hf_repo", "revision"})},
         {"gguf_quant", oracle::record_shape({"id", "label", "size_bytes", {"modes", modes}, "hf_repo", "revision",
                                              "group_key", "weight_bytes", "shared_bytes", "shard_count"})},
         {"raw_weights", oracle::record_shape({"id", "label", "size_bytes", {"modes", modes}})}});
    return oracle::record_shape({"kind", "canonicalPath", "repoCount", "totalBytes", "sourceOwnership",
                                 oracle::optional_member("suggestedSlug"),
                                 {"repositories", oracle::list_shape(repository)},
                                 {"units", oracle::list_shape(unit)},
                                 {"modes", modes}});
  }();
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = oracle::as_text(data, size);
  auto doc = json::parse_document(text);
  if (!doc) return 0;
  const json::Value& v = doc->root();
  const auto input = oracle::input_tree(text);
  GPUZ_FUZZ_CHECK(input.has_value());

  if (auto p = im::read_probe_payload(v)) {
    oracle::check_read(*input, Tree{{"path", p->path}}, oracle::record_shape({"path"}));
  }
  if (auto p = im::read_cancel_payload(v)) {
    oracle::check_read(*input, Tree{{"operationId", p->operationId}}, oracle::record_shape({"operationId"}));
  }
  if (auto p = im::read_import_payload(v)) {
    static const auto shape = oracle::record_shape({"operationId", "path", "mode", oracle::optional_member("slug"),
                                                    oracle::optional_member("expectedRootSha256"),
                                                    {"expected", probe_reply_shape()}, "selectedUnitIds"});
    oracle::check_read(*input, seen(*p), shape);
    (void)im::validate_import_request(*p);
    round_trip(*p, [](const json::Value& w) { return im::read_import_payload(w); });
  }
  if (auto p = im::read_delete_payload(v)) {
    static const auto shape =
        oracle::record_shape({"path", {"expected", probe_reply_shape()}, "selectedUnitIds"});
    oracle::check_read(*input, seen(*p), shape);
    (void)im::validate_delete_request(*p);
    round_trip(*p, [](const json::Value& w) { return im::read_delete_payload(w); });
  }
  if (auto reply = im::read_probe_response(doc->node())) {
    oracle::check_read(*input, seen(*reply), probe_reply_shape());
    (void)im::validate_expected_plan(*reply);
    round_trip(*reply, [](const json::Value& w) { return im::read_probe_response(json::Node(w)); });
  }
  return 0;
}
