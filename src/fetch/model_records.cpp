/*
 * Turns parsed JSON nodes into the records that name a model and plan its files. The readers nest:
 * a plan reads its list of files, and a file reads its integrity and its list of sources, while a
 * model reference is read apart from plans. A reader fills a local record and hands it out only
 * when its fields were read without error; otherwise the error travels up unchanged. Field
 * callbacks receive a field's position in the spec list, so the order of a spec and the cases of
 * its callback have to change together.
 */
#include "fetch/model_records.hpp"

#include "cache/repo_id.hpp"
namespace gpuz::fetch {

using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using Status = Result<void, ReadError>;

namespace {

// The order of these names carries meaning: the reader compares the index from `read_tag` with it,
// so "sha256" is 0 and "git-blob-sha1" is 1. Swapping them would label digests with the wrong
// algorithm.
const json::TaggedSpec& integrity_tags() {
  static const json::TaggedSpec spec{"internally tagged enum ModelFileIntegrity", "algorithm",
                                     {"sha256", "git-blob-sha1"}};
  return spec;
}

// Index 0 is taken as origin, 1 as peer and whatever remains as upstream. A fourth name added here
// would be read as upstream until `read_model_source_ref` gets a branch for it.
const json::TaggedSpec& source_tags() {
  static const json::TaggedSpec spec{"internally tagged enum ModelSourceRef", "kind", {"origin", "peer", "upstream"}};
  return spec;
}

}  // namespace

// The tag is read first because it decides which spec the fields are read by. Both variants hold
// the digest alone, so the callback ignores the field position. The digest is kept as the string
// it came as; its length and its hexadecimal form are not looked at here.
json::ReadResult<ModelFileIntegrity> read_model_file_integrity(const Node& n) {
  auto variant = json::read_tag(n, integrity_tags());
  if (!variant) return Err{std::move(variant).error()};
  static const RecordSpec sha256{"struct variant ModelFileIntegrity::Sha256", {{"digest", Need::Required}}};
  static const RecordSpec blob{"struct variant ModelFileIntegrity::GitBlobSha1", {{"digest", Need::Required}}};
  ModelFileIntegrity out;
  out.algorithm = *variant == 0 ? ModelFileIntegrity::Algorithm::Sha256 : ModelFileIntegrity::Algorithm::GitBlobSha1;
  auto r = json::read_variant_fields(n, integrity_tags(), *variant == 0 ? sha256 : blob,
                                     [&](std::size_t, const Node& v) { return json::into(out.digest, json::read_string(v)); });
  if (!r) return Err{std::move(r).error()};
  return out;
}

// Only the members of the chosen kind are filled; the others keep their defaults. A peer source
// therefore has an empty `url`, and users must look at `kind` before reading the rest.
json::ReadResult<ModelSourceRef> read_model_source_ref(const Node& n) {
  auto variant = json::read_tag(n, source_tags());
  if (!variant) return Err{std::move(variant).error()};
  ModelSourceRef out;
  Status r;
  if (*variant == 0) {
    // A unit variant: whatever else the object holds is skipped.
    static const RecordSpec spec{"unit variant ModelSourceRef::Origin", {}};
    out.kind = ModelSourceRef::Kind::Origin;
    r = json::read_variant_fields(n, source_tags(), spec, [](std::size_t, const Node&) -> Status { return {}; });
  } else if (*variant == 1) {
    static const RecordSpec spec{"struct variant ModelSourceRef::Peer",
                                 {{"baseUrl", Need::Required}, {"grant", Need::Required}, {"source", Need::Optional}}};
    out.kind = ModelSourceRef::Kind::Peer;
    // Position 0 is "baseUrl", 1 is "grant", and the default branch takes 2, the optional
    // "source".
    r = json::read_variant_fields(n, source_tags(), spec, [&](std::size_t field, const Node& v) -> Status {
      switch (field) {
        case 0: return json::into(out.base_url, json::read_string(v));
        case 1: return json::into(out.grant, json::read_string(v));
        default: return json::into(out.source, json::read_optional(v, json::read_string));
      }
    });
  } else {
    static const RecordSpec spec{"struct variant ModelSourceRef::Upstream", {{"url", Need::Required}}};
    out.kind = ModelSourceRef::Kind::Upstream;
    r = json::read_variant_fields(n, source_tags(), spec,
                                  [&](std::size_t, const Node& v) { return json::into(out.url, json::read_string(v)); });
  }
  if (!r) return Err{std::move(r).error()};
  return out;
}

json::ReadResult<std::vector<ModelSourceRef>> read_model_source_refs(const Node& n) {
  return json::read_list(n, read_model_source_ref);
}

// The path is accepted as plain text, so it must not be joined to a directory before its value has
// been checked.
json::ReadResult<ModelSourcePlanFile> read_model_source_plan_file(const Node& n) {
  static const RecordSpec spec{"struct ModelSourcePlanFile",
                               {{"relPath", Need::Required},
                                {"sizeBytes", Need::Required},
                                {"integrity", Need::Required},
                                {"sources", Need::Required}}};
  ModelSourcePlanFile f;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(f.rel_path, json::read_string(v));
      case 1: return json::into(f.size_bytes, json::read_u64(v));
      case 2: return json::into(f.integrity, read_model_file_integrity(v));
      default: return json::into(f.sources, read_model_source_refs(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return f;
}

json::ReadResult<std::vector<ModelSourcePlanFile>> read_model_source_plan_files(const Node& n) {
  return json::read_list(n, read_model_source_plan_file);
}

json::ReadResult<ModelSourcePlan> read_model_source_plan(const Node& n) {
  static const RecordSpec spec{"struct ModelSourcePlan", {{"files", Need::Required}}};
  ModelSourcePlan p;
  auto r = json::read_record(n, spec,
                             [&](std::size_t, const Node& v) { return json::into(p.files, read_model_source_plan_files(v)); });
  if (!r) return Err{std::move(r).error()};
  return p;
}

json::ReadResult<std::optional<ModelSourcePlan>> read_optional_model_source_plan(const Node& n) {
  return json::read_optional(n, read_model_source_plan);
}

json::ReadResult<std::optional<cache::weights::WeightsManifest>> read_optional_weights_manifest(const Node& n) {
  return json::read_optional(n, cache::weights::read_weights_manifest);
}

// The repository name goes through `cache::read_repo_id`, while the other strings are read as they
// are. The default branch stands for position 5, "ggufFile": a seventh field, at position 6, would
// also be written into `gguf_file` unless it gets a case of its own.
json::ReadResult<ModelRef> read_model_ref(const Node& n) {
  static const RecordSpec spec{"struct ModelRef",
                               {{"hfRepo", Need::Required},
                                {"source", Need::Required},
                                {"manifest", Need::Default},
                                {"downloadable", Need::Required},
                                {"revision", Need::Default},
                                {"ggufFile", Need::Default}}};
  ModelRef m;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(m.hf_repo, cache::read_repo_id(v));
      case 1: return json::into(m.source, json::read_string(v));
      case 2: return json::into(m.manifest, read_optional_weights_manifest(v));
      case 3: return json::into(m.downloadable, json::read_bool(v));
      case 4: return json::into(m.revision, json::read_optional(v, json::read_string));
      default: return json::into(m.gguf_file, json::read_optional(v, json::read_string));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

}  // namespace gpuz::fetch
