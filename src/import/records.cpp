/*
 * Turns the import commands' JSON into structs and structs back into JSON. On the way in, a reader
 * pairs a static field spec with a callback: the record reader passes the callback a field's
 * position in the spec and its node, and the callback stores the parsed value through
 * `json::into`. The order of a spec and the case numbers of its callback therefore have to change
 * together. Nested records go through their own readers, and errors are handed up until a payload
 * reader reduces them to their message. On the way out, `to_json` overloads nest in the same way,
 * and both directions take enumeration texts from the same tables.
 */
#include "import/records.hpp"

#include <array>

namespace gpuz::import {

namespace {

using json::Need;
using json::Node;
using json::ReadError;
using json::ReadResult;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;
using Status = Result<void, ReadError>;

// In these six tables a text's position is the numeric value of its enumerator: "raw_weights" at 2
// stands for `ModelFolderKind::RawWeights`. Both `read_enum` and the name functions rely on this
// through plain casts, so reordering an enumeration without its table would compile and still swap
// meanings on the wire.
const std::vector<std::string_view> kFolderKinds = {"hub_cache", "hub_repository", "raw_weights"};
const std::vector<std::string_view> kOwnerships = {"managed", "referenced", "external"};
const std::vector<std::string_view> kModes = {"link", "move", "copy"};
const std::vector<std::string_view> kStatuses = {"completed", "partial", "failed"};
const std::vector<std::string_view> kOutcomes = {"published", "already_present"};
// Doubles as the list of tags that `unit_tags` hands to the tagged reader, so its order also
// decides which `UnitKind` a unit is read as.
const std::vector<std::string_view> kUnitKinds = {"repository", "gguf_quant", "raw_weights"};

// An enumeration is its exact text; any other spelling is refused.
template <class E>
ReadResult<E> read_enum(const Node& n, const std::vector<std::string_view>& names) {
  // The type test has to come before `get_ref`, which needs the value to be a string already.
  if (!n->is_string()) return Err{n.invalid_type("variant identifier")};
  const auto& s = n->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comparison is case-sensitive and the index becomes the enumerator: with `kModes`, "move"
    // matches at 1 and gives `ImportMode::Move`, while "Move" matches nothing and falls through to
    // the error.
    if (s == names[i]) return static_cast<E>(i);
  }
  return Err{n.error_at_end("unknown variant `" + s + "`, expected " + json::one_of(names))};
}

ReadResult<std::vector<std::string>> read_strings(const Node& n) { return json::read_list(n, json::read_string); }

ReadResult<std::optional<std::string>> read_optional_string(const Node& n) {
  return json::read_optional(n, json::read_string);
}

// Starting from an explicit array makes an empty list come out as [] and not as null, which a
// default-made value would be. `list_value` does the same.
Value strings_value(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

template <class T>
Value list_value(const std::vector<T>& list) {
  // The element type picks the `to_json` overload, so a new kind of list element needs its own
  // overload. Plain strings have none here, which is why they go through `strings_value`.
  Value out = Value::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

// The tag "kind" sits in the same object as the unit's own fields. `read_probe_import_unit` uses
// this one spec twice, for the tag and then for the fields, so both passes agree on the key and on
// the variant names. It is built once, on the first call.
const json::TaggedSpec& unit_tags() {
  static const json::TaggedSpec spec{"internally tagged enum ProbeImportUnit", "kind",
                                     {kUnitKinds.begin(), kUnitKinds.end()}};
  return spec;
}

}  // namespace

// These six functions index without a range check, so the argument has to be a declared enumerator
// and not a number cast from elsewhere. The returned view points at a string literal and stays
// valid for the whole run.
std::string_view folder_kind_name(ModelFolderKind k) { return kFolderKinds[static_cast<std::size_t>(k)]; }
std::string_view ownership_name(SourceOwnership o) { return kOwnerships[static_cast<std::size_t>(o)]; }
std::string_view import_mode_name(ImportMode m) { return kModes[static_cast<std::size_t>(m)]; }
std::string_view import_status_name(ImportStatus s) { return kStatuses[static_cast<std::size_t>(s)]; }
std::string_view import_outcome_name(ImportOutcome o) { return kOutcomes[static_cast<std::size_t>(o)]; }
std::string_view unit_kind_name(UnitKind k) { return kUnitKinds[static_cast<std::size_t>(k)]; }

// The reference points into this object, so it must not outlive it; calling this on a temporary
// leaves it dangling.
const ModeAvailability& ProbeModes::of(ImportMode m) const {
  switch (m) {
    case ImportMode::Link: return link;
    case ImportMode::Move: return move;
    // Copy leaves the switch and shares the final return, so the function has a result on every
    // path without a `default` label. A compiler that warns about unhandled enumerators can then
    // still point here when a mode is added.
    case ImportMode::Copy: break;
  }
  return copy;
}

// ---- reading ----------------------------------------------------------------------

ReadResult<ModeAvailability> read_mode_availability(const Node& n) {
  // A reply that leaves out the reason gives `nullopt`, the same as `ModeAvailability::yes()`. The
  // reason takes part in `operator==`, so two replies that differ only in this text are not equal.
  static const RecordSpec spec{"struct ModeAvailability", {{"available", Need::Required}, {"reason", Need::Optional}},
                               UnknownKeys::Skip};
  ModeAvailability m;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    // Field 0 is `available`, and the only other position is the reason.
    if (field == 0) return json::into(m.available, json::read_bool(v));
    return json::into(m.reason, read_optional_string(v));
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

ReadResult<ProbeModes> read_probe_modes(const Node& n) {
  static const RecordSpec spec{"struct ProbeModes",
                               {{"link", Need::Required}, {"move", Need::Required}, {"copy", Need::Required}},
                               UnknownKeys::Skip};
  ProbeModes m;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    // All three arms are members of one type, so the conditional yields the member itself and not
    // a copy: position 1 binds `slot` to `m.move`, and the store below lands in `m`.
    ModeAvailability& slot = field == 0 ? m.link : field == 1 ? m.move : m.copy;
    return json::into(slot, read_mode_availability(v));
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

ReadResult<ProbeImportUnit> read_probe_import_unit(const Node& n) {
  // The tag is read first because it decides which fields the unit must have.
  auto variant = json::read_tag(n, unit_tags());
  if (!variant) return Err{std::move(variant).error()};
  ProbeImportUnit u;
  // The variant is an index into the tag list built from `kUnitKinds`, so the cast holds as long
  // as that table follows the enumeration: "gguf_quant" gives 1, `UnitKind::GgufQuant`.
  u.kind = static_cast<UnitKind>(*variant);
  // Every variant begins with the same five fields; the repository variants add
  // their repository, the quantisation variant its group.
  auto common = [&](std::size_t field, const Node& v) -> Status {
    // One switch serves three specs because each shorter spec is a prefix of the longest: raw
    // weights use positions 0 to 3, a repository 0 to 5, a quantisation 0 to 9. A field added to a
    // shorter variant would shift the meaning of later positions unless it takes the same place in
    // the longer ones.
    switch (field) {
      case 0: return json::into(u.id, json::read_string(v));
      case 1: return json::into(u.label, json::read_string(v));
      case 2: return json::into(u.size_bytes, json::read_u64(v));
      case 3: return json::into(u.modes, read_probe_modes(v));
      case 4: return json::into(u.hf_repo, json::read_string(v));
      case 5: return json::into(u.revision, json::read_string(v));
      case 6: return json::into(u.group_key, json::read_string(v));
      case 7: return json::into(u.weight_bytes, json::read_u64(v));
      case 8: return json::into(u.shared_bytes, json::read_u64(v));
      default: return json::into(u.shard_count, json::read_u64(v));
    }
  };
  // Unit keys are written with underscores, unlike the "hfRepo" style of the records around them.
  // The spelling is part of the wire form and has to match what `to_json` writes for a unit.
  static const RecordSpec repository{"struct variant ProbeImportUnit::Repository",
                                     {{"id", Need::Required},
                                      {"label", Need::Required},
                                      {"size_bytes", Need::Required},
                                      {"modes", Need::Required},
                                      {"hf_repo", Need::Required},
                                      {"revision", Need::Required}},
                                     UnknownKeys::Skip};
  static const RecordSpec gguf{"struct variant ProbeImportUnit::GgufQuant",
                               {{"id", Need::Required},
                                {"label", Need::Required},
                                {"size_bytes", Need::Required},
                                {"modes", Need::Required},
                                {"hf_repo", Need::Required},
                                {"revision", Need::Required},
                                {"group_key", Need::Required},
                                {"weight_bytes", Need::Required},
                                {"shared_bytes", Need::Required},
                                {"shard_count", Need::Required}},
                               UnknownKeys::Skip};
  // A raw weights unit that carries "hf_repo" or "group_key" is still accepted: those keys are
  // unknown to this spec and skipped, so the matching members keep their empty defaults.
  static const RecordSpec raw{"struct variant ProbeImportUnit::RawWeights",
                              {{"id", Need::Required},
                               {"label", Need::Required},
                               {"size_bytes", Need::Required},
                               {"modes", Need::Required}},
                              UnknownKeys::Skip};
  // The specs are static, so the reference stays good; the last arm is reached for raw weights
  // alone, as the tag allows three kinds.
  const RecordSpec& spec = u.kind == UnitKind::Repository ? repository : u.kind == UnitKind::GgufQuant ? gguf : raw;
  // This is a second pass over the same node, now for the fields of the chosen variant.
  auto r = json::read_variant_fields(n, unit_tags(), spec, common);
  if (!r) return Err{std::move(r).error()};
  return u;
}

ReadResult<ProbeRepository> read_probe_repository(const Node& n) {
  // These keys must stay the same as those `to_json` writes for a repository, because the reply
  // comes back through this reader. All are required, so a key renamed on one side only would make
  // the echoed reply unreadable.
  static const RecordSpec spec{"struct ProbeRepository",
                               {{"hfRepo", Need::Required},
                                {"revision", Need::Required},
                                {"sizeBytes", Need::Required},
                                {"sourceRelativePath", Need::Required},
                                {"unitIds", Need::Required},
                                {"rootFullyListed", Need::Required},
                                {"modes", Need::Required}},
                               UnknownKeys::Skip};
  ProbeRepository p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(p.hfRepo, json::read_string(v));
      case 1: return json::into(p.revision, json::read_string(v));
      case 2: return json::into(p.sizeBytes, json::read_u64(v));
      case 3: return json::into(p.sourceRelativePath, json::read_string(v));
      case 4: return json::into(p.unitIds, read_strings(v));
      case 5: return json::into(p.rootFullyListed, json::read_bool(v));
      default: return json::into(p.modes, read_probe_modes(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

ReadResult<ProbeModelFolderResponse> read_probe_response(const Node& n) {
  // Only the suggested slug may be missing. The counts are stored as sent: `repoCount` is not
  // recomputed from `repositories`, nor `totalBytes` from the sizes, so a caller that depends on
  // them has to compare the reply with a fresh probe.
  static const RecordSpec spec{"struct ProbeModelFolderResponse",
                               {{"kind", Need::Required},
                                {"canonicalPath", Need::Required},
                                {"repoCount", Need::Required},
                                {"totalBytes", Need::Required},
                                {"sourceOwnership", Need::Required},
                                {"suggestedSlug", Need::Optional},
                                {"repositories", Need::Required},
                                {"units", Need::Required},
                                {"modes", Need::Required}},
                               UnknownKeys::Skip};
  ProbeModelFolderResponse p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      // The enumeration and its table are passed separately and nothing ties them together, so a
      // wrong pair would compile. Here "hub_repository" is found at 1 and becomes
      // `ModelFolderKind::HubRepository`.
      case 0: return json::into(p.kind, read_enum<ModelFolderKind>(v, kFolderKinds));
      case 1: return json::into(p.canonicalPath, json::read_string(v));
      case 2: return json::into(p.repoCount, json::read_u64(v));
      case 3: return json::into(p.totalBytes, json::read_u64(v));
      case 4: return json::into(p.sourceOwnership, read_enum<SourceOwnership>(v, kOwnerships));
      case 5: return json::into(p.suggestedSlug, read_optional_string(v));
      // Each element goes through the single-record reader, so a repository or unit in a list
      // obeys the same spec as one read alone.
      case 6: return json::into(p.repositories, json::read_list(v, read_probe_repository));
      case 7: return json::into(p.units, json::read_list(v, read_probe_import_unit));
      default: return json::into(p.modes, read_probe_modes(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

Result<ProbeModelFolderPayload, std::string> read_probe_payload(const Value& v) {
  // With a single field the position says nothing, so the callback ignores it. A second field
  // would need a switch on it, as in `read_import_payload`.
  static const RecordSpec spec{"struct ProbeModelFolderPayload", {{"path", Need::Required}}, UnknownKeys::Refuse};
  ProbeModelFolderPayload p;
  auto r = json::read_record(Node(v), spec,
                             [&](std::size_t, const Node& f) -> Status { return json::into(p.path, json::read_string(f)); });
  // Callers of the payload readers get plain text: the message is kept and the rest of the
  // `ReadError` is dropped.
  if (!r) return Err{std::move(r).error().message};
  return p;
}

Result<ImportModelFolderPayload, std::string> read_import_payload(const Value& v) {
  // Refusing unknown keys means that a sender with a new field is turned away until this list
  // names it.
  static const RecordSpec spec{"struct ImportModelFolderPayload",
                               {{"operationId", Need::Required},
                                {"path", Need::Required},
                                {"mode", Need::Required},
                                {"slug", Need::Optional},
                                {"expectedRootSha256", Need::Optional},
                                {"expected", Need::Required},
                                {"selectedUnitIds", Need::Required}},
                               UnknownKeys::Refuse};
  ImportModelFolderPayload p;
  auto r = json::read_record(Node(v), spec, [&](std::size_t field, const Node& f) -> Status {
    switch (field) {
      case 0: return json::into(p.operationId, json::read_string(f));
      case 1: return json::into(p.path, json::read_string(f));
      // The mode is required, so the struct's default of `Copy` never stands in for a mode the
      // sender forgot.
      case 2: return json::into(p.mode, read_enum<ImportMode>(f, kModes));
      case 3: return json::into(p.slug, read_optional_string(f));
      case 4: return json::into(p.expectedRootSha256, read_optional_string(f));
      // Strictness stops at this level: the nested reply is read under its own spec, which skips
      // keys it does not know.
      case 5: return json::into(p.expected, read_probe_response(f));
      default: return json::into(p.selectedUnitIds, read_strings(f));
    }
  });
  if (!r) return Err{std::move(r).error().message};
  return p;
}

Result<DeleteModelFolderUnitsPayload, std::string> read_delete_payload(const Value& v) {
  // All three fields are required, so a deletion without the plan it expects is refused before any
  // unit id is looked at.
  static const RecordSpec spec{"struct DeleteModelFolderUnitsPayload",
                               {{"path", Need::Required}, {"expected", Need::Required}, {"selectedUnitIds", Need::Required}},
                               UnknownKeys::Refuse};
  DeleteModelFolderUnitsPayload p;
  auto r = json::read_record(Node(v), spec, [&](std::size_t field, const Node& f) -> Status {
    switch (field) {
      case 0: return json::into(p.path, json::read_string(f));
      case 1: return json::into(p.expected, read_probe_response(f));
      default: return json::into(p.selectedUnitIds, read_strings(f));
    }
  });
  if (!r) return Err{std::move(r).error().message};
  return p;
}

Result<CancelModelImportPayload, std::string> read_cancel_payload(const Value& v) {
  // The operation id is taken as text and not matched against a running import here; that is up to
  // the caller.
  static const RecordSpec spec{"struct CancelModelImportPayload", {{"operationId", Need::Required}}, UnknownKeys::Refuse};
  CancelModelImportPayload p;
  auto r = json::read_record(
      Node(v), spec, [&](std::size_t, const Node& f) -> Status { return json::into(p.operationId, json::read_string(f)); });
  if (!r) return Err{std::move(r).error().message};
  return p;
}

// ---- writing ----------------------------------------------------------------------

Value to_json(const ModeAvailability& m) {
  Value out = Value::object();
  out["available"] = m.available;
  out["reason"] = json::optional_value(m.reason);
  return out;
}

Value to_json(const ProbeModes& m) {
  Value out = Value::object();
  out["link"] = to_json(m.link);
  out["move"] = to_json(m.move);
  out["copy"] = to_json(m.copy);
  return out;
}

Value to_json(const ProbeImportUnit& u) {
  Value out = Value::object();
  // The tag is the text `read_tag` looks for, taken from the same table, so a written unit reads
  // back as the same kind.
  out["kind"] = unit_kind_name(u.kind);
  out["id"] = u.id;
  out["label"] = u.label;
  out["size_bytes"] = u.size_bytes;
  out["modes"] = to_json(u.modes);
  // The early returns mirror the three specs of the reader: raw weights end after 5 keys, a
  // repository after 7 and a quantisation after 11, the tag included. Members that do not belong
  // to the kind are left out, even if they were set.
  if (u.kind == UnitKind::RawWeights) return out;
  out["hf_repo"] = u.hf_repo;
  out["revision"] = u.revision;
  if (u.kind == UnitKind::Repository) return out;
  out["group_key"] = u.group_key;
  out["weight_bytes"] = u.weight_bytes;
  out["shared_bytes"] = u.shared_bytes;
  out["shard_count"] = u.shard_count;
  return out;
}

Value to_json(const ProbeRepository& r) {
  Value out = Value::object();
  out["hfRepo"] = r.hfRepo;
  out["revision"] = r.revision;
  out["sizeBytes"] = r.sizeBytes;
  out["sourceRelativePath"] = r.sourceRelativePath;
  out["unitIds"] = strings_value(r.unitIds);
  out["rootFullyListed"] = r.rootFullyListed;
  out["modes"] = to_json(r.modes);
  return out;
}

Value to_json(const ProbeModelFolderResponse& r) {
  Value out = Value::object();
  out["kind"] = folder_kind_name(r.kind);
  out["canonicalPath"] = r.canonicalPath;
  // Written from its own member and not from the length of `repositories`, so whoever fills the
  // response has to keep the two in step.
  out["repoCount"] = r.repoCount;
  out["totalBytes"] = r.totalBytes;
  out["sourceOwnership"] = ownership_name(r.sourceOwnership);
  out["suggestedSlug"] = json::optional_value(r.suggestedSlug);
  out["repositories"] = list_value(r.repositories);
  out["units"] = list_value(r.units);
  out["modes"] = to_json(r.modes);
  return out;
}

// Writes exactly the seven keys that `read_import_payload` lists. A key added here alone would
// make that reader refuse the whole payload, so the two change together.
Value to_json(const ImportModelFolderPayload& p) {
  Value out = Value::object();
  out["operationId"] = p.operationId;
  out["path"] = p.path;
  out["mode"] = import_mode_name(p.mode);
  out["slug"] = json::optional_value(p.slug);
  out["expectedRootSha256"] = json::optional_value(p.expectedRootSha256);
  out["expected"] = to_json(p.expected);
  out["selectedUnitIds"] = strings_value(p.selectedUnitIds);
  return out;
}

// The same pairing holds with `read_delete_payload`, which accepts these three keys and no others.
Value to_json(const DeleteModelFolderUnitsPayload& p) {
  Value out = Value::object();
  out["path"] = p.path;
  out["expected"] = to_json(p.expected);
  out["selectedUnitIds"] = strings_value(p.selectedUnitIds);
  return out;
}

Value to_json(const PublishedModel& p) {
  Value out = Value::object();
  out["hfRepo"] = p.hfRepo;
  out["revision"] = p.revision;
  out["sizeBytes"] = p.sizeBytes;
  // The outcome tells a model published by this run from one that was already there, "published"
  // at 0 and "already_present" at 1 in `kOutcomes`.
  out["outcome"] = import_outcome_name(p.outcome);
  return out;
}

Value to_json(const FailedModel& f) {
  Value out = Value::object();
  out["hfRepo"] = f.hfRepo;
  out["reason"] = f.reason;
  return out;
}

Value to_json(const ModelImportResult& r) {
  Value out = Value::object();
  out["operationId"] = r.operationId;
  // The status is the one the caller set and is not worked out from the two lists below, so an
  // import that fills `failed` has to choose `Partial` or `Failed` itself.
  out["status"] = import_status_name(r.status);
  out["published"] = list_value(r.published);
  out["failed"] = list_value(r.failed);
  out["summary"] = r.summary;
  return out;
}

Value to_json(const DeleteModelFolderUnitsReply& r) {
  Value out = Value::object();
  // Both lists are written even when empty, so a reader finds two arrays whatever the deletion
  // did.
  out["deletedUnitIds"] = strings_value(r.deletedUnitIds);
  out["alreadyAbsentUnitIds"] = strings_value(r.alreadyAbsentUnitIds);
  return out;
}

Value to_json(const CancelModelImportReply& r) {
  Value out = Value::object();
  out["operationId"] = r.operationId;
  out["stopped"] = r.stopped;
  return out;
}

// Scans in list order and stops at the first match, so if an id appeared twice the earlier unit
// would win. The result is a full copy, modes included: it outlives the list, and changing it
// leaves the list as it was.
std::optional<ProbeImportUnit> find_import_unit(const std::vector<ProbeImportUnit>& units, std::string_view id) {
  for (const auto& u : units) {
    if (u.id == id) return u;
  }
  return std::nullopt;
}

}  // namespace gpuz::import
