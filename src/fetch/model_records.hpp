// The records by which the controller names a model and plans its files: the
// model reference, the per-file source plan of one exact revision, each file's
// expected digest and the sources it may be read from, in the order they are
// tried. The readers check form and JSON types only; `stage_model` checks the
// values before anything is fetched.
#pragma once

#include "base/json_record.hpp"
#include "cache/weights/manifest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::fetch {

struct ModelFileIntegrity {
  enum class Algorithm { Sha256, GitBlobSha1 };
  Algorithm algorithm = Algorithm::Sha256;
  std::string digest;  // hexadecimal
};

struct ModelSourceRef {
  enum class Kind { Origin, Peer, Upstream };
  Kind kind = Kind::Origin;
  std::string base_url;               // peer
  std::string grant;                  // peer
  std::optional<std::string> source;  // peer: the label its bytes are reported under
  std::string url;                    // upstream
};

struct ModelSourcePlanFile {
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  ModelFileIntegrity integrity;
  std::vector<ModelSourceRef> sources;
};

struct ModelSourcePlan {
  std::vector<ModelSourcePlanFile> files;
};

struct ModelRef {
  std::string hf_repo;
  std::string source;
  std::optional<cache::weights::WeightsManifest> manifest;
  bool downloadable = false;
  std::optional<std::string> revision;
  std::optional<std::string> gguf_file;
};

json::ReadResult<ModelFileIntegrity> read_model_file_integrity(const json::Node& n);
json::ReadResult<ModelSourceRef> read_model_source_ref(const json::Node& n);
json::ReadResult<std::vector<ModelSourceRef>> read_model_source_refs(const json::Node& n);
json::ReadResult<ModelSourcePlanFile> read_model_source_plan_file(const json::Node& n);
json::ReadResult<std::vector<ModelSourcePlanFile>> read_model_source_plan_files(const json::Node& n);
json::ReadResult<ModelSourcePlan> read_model_source_plan(const json::Node& n);
// JSON null: no plan.
json::ReadResult<std::optional<ModelSourcePlan>> read_optional_model_source_plan(const json::Node& n);
// JSON null: no manifest.
json::ReadResult<std::optional<cache::weights::WeightsManifest>> read_optional_weights_manifest(const json::Node& n);
json::ReadResult<ModelRef> read_model_ref(const json::Node& n);

}  // namespace gpuz::fetch
