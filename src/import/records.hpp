// The records the model-import commands exchange with the controller: the four
// command payloads, the probe reply (which the controller echoes back as the
// expected plan of an import or a deletion), the import result and the two small
// replies. Payloads refuse unknown keys; the probe reply and everything inside it
// skip them, so an echoed reply may carry keys this worker does not know. Writing
// gives every field in its fixed order, an absent optional text as null.
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::import {

enum class ModelFolderKind { HubCache, HubRepository, RawWeights };
enum class SourceOwnership { Managed, Referenced, External };
enum class ImportMode { Link, Move, Copy };
enum class ImportStatus { Completed, Partial, Failed };
enum class ImportOutcome { Published, AlreadyPresent };
enum class UnitKind { Repository, GgufQuant, RawWeights };

std::string_view folder_kind_name(ModelFolderKind k);
std::string_view ownership_name(SourceOwnership o);
std::string_view import_mode_name(ImportMode m);
std::string_view import_status_name(ImportStatus s);
std::string_view import_outcome_name(ImportOutcome o);
std::string_view unit_kind_name(UnitKind k);

struct ModeAvailability {
  bool available = false;
  std::optional<std::string> reason;  // why not; none when available

  static ModeAvailability yes() { return {true, std::nullopt}; }
  static ModeAvailability no(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const ModeAvailability&) const = default;
};

struct ProbeModes {
  ModeAvailability link;
  ModeAvailability move;
  ModeAvailability copy;
  bool operator==(const ProbeModes&) const = default;
  const ModeAvailability& of(ImportMode m) const;
};

// One selectable unit. The repository fields are set for `Repository` and
// `GgufQuant`, the group fields for `GgufQuant` only; the others stay empty.
struct ProbeImportUnit {
  UnitKind kind = UnitKind::Repository;
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;
  std::string group_key;
  std::uint64_t weight_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shard_count = 0;
  bool operator==(const ProbeImportUnit&) const = default;
};

struct ProbeRepository {
  std::string hfRepo;
  std::string revision;
  std::uint64_t sizeBytes = 0;
  std::string sourceRelativePath;
  std::vector<std::string> unitIds;
  bool rootFullyListed = false;
  ProbeModes modes;
  bool operator==(const ProbeRepository&) const = default;
};

struct ProbeModelFolderResponse {
  ModelFolderKind kind = ModelFolderKind::RawWeights;
  std::string canonicalPath;
  std::uint64_t repoCount = 0;
  std::uint64_t totalBytes = 0;
  SourceOwnership sourceOwnership = SourceOwnership::External;
  std::optional<std::string> suggestedSlug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;
  bool operator==(const ProbeModelFolderResponse&) const = default;
};

struct ProbeModelFolderPayload {
  std::string path;
};

struct ImportModelFolderPayload {
  std::string operationId;
  std::string path;
  ImportMode mode = ImportMode::Copy;
  std::optional<std::string> slug;
  std::optional<std::string> expectedRootSha256;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selectedUnitIds;
  bool operator==(const ImportModelFolderPayload&) const = default;
};

struct DeleteModelFolderUnitsPayload {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selectedUnitIds;
};

struct CancelModelImportPayload {
  std::string operationId;
};

struct PublishedModel {
  std::string hfRepo;
  std::string revision;
  std::uint64_t sizeBytes = 0;
  ImportOutcome outcome = ImportOutcome::Published;
  bool operator==(const PublishedModel&) const = default;
};

struct FailedModel {
  std::string hfRepo;
  std::string reason;
  bool operator==(const FailedModel&) const = default;
};

struct ModelImportResult {
  std::string operationId;
  ImportStatus status = ImportStatus::Completed;
  std::vector<PublishedModel> published;
  std::vector<FailedModel> failed;
  std::string summary;
  bool operator==(const ModelImportResult&) const = default;
};

struct DeleteModelFolderUnitsReply {
  std::vector<std::string> deletedUnitIds;
  std::vector<std::string> alreadyAbsentUnitIds;
};

struct CancelModelImportReply {
  std::string operationId;
  bool stopped = false;
};

// ---- reading ----------------------------------------------------------------------

json::ReadResult<ModeAvailability> read_mode_availability(const json::Node& n);
json::ReadResult<ProbeModes> read_probe_modes(const json::Node& n);
json::ReadResult<ProbeImportUnit> read_probe_import_unit(const json::Node& n);
json::ReadResult<ProbeRepository> read_probe_repository(const json::Node& n);
json::ReadResult<ProbeModelFolderResponse> read_probe_response(const json::Node& n);

// The command payloads; a refusal carries the record reader's message.
Result<ProbeModelFolderPayload, std::string> read_probe_payload(const json::Value& v);
Result<ImportModelFolderPayload, std::string> read_import_payload(const json::Value& v);
Result<DeleteModelFolderUnitsPayload, std::string> read_delete_payload(const json::Value& v);
Result<CancelModelImportPayload, std::string> read_cancel_payload(const json::Value& v);


// ---- writing ----------------------------------------------------------------------

json::Value to_json(const ModeAvailability& m);
json::Value to_json(const ProbeModes& m);
json::Value to_json(const ProbeImportUnit& u);
json::Value to_json(const ProbeRepository& r);
json::Value to_json(const ProbeModelFolderResponse& r);
json::Value to_json(const ImportModelFolderPayload& p);
json::Value to_json(const DeleteModelFolderUnitsPayload& p);
json::Value to_json(const PublishedModel& p);
json::Value to_json(const FailedModel& f);
json::Value to_json(const ModelImportResult& r);
json::Value to_json(const DeleteModelFolderUnitsReply& r);
json::Value to_json(const CancelModelImportReply& r);

// ---- companions -------------------------------------------------------------------

// A copy of the unit with this id, or none.
std::optional<ProbeImportUnit> find_import_unit(const std::vector<ProbeImportUnit>& units, std::string_view id);

}  // namespace gpuz::import
