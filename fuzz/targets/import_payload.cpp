// The model-import commands' payloads as the controller sends them (probe, import,
// deletion, cancel), the probe reply it echoes back as the expected plan, and the
// checks of an import or a deletion against that plan. Each record read holds what
// the payload says in every field, and what is written for it reads back as itself.
#include "base/json_record.hpp"
#include "import/records.hpp"
#include "import/source.hpp"
#include "import/validate.hpp"

#include "base/text/utf8.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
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
  // The two sides are compared in their written form, so T needs only a to_json overload and a
  // reader. A field the reader loses shows up as a difference between the first writing and the
  // second.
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
  // The members grow with the kind: raw weights stop at five, a repository adds two, and what
  // remains adds four more, eleven in all. The variants in probe_reply_shape split the same way,
  // so a member added to a kind belongs in both places.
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

// The call to seen(e) finds the overloads in this unnamed namespace only if they are declared
// above this template, since lookup at instantiation searches just the namespaces of the
// argument's type. An overload for a new element type has to go before it.
template <class T>
Tree seen_list(const std::vector<T>& list) {
  // Made an array before the loop, so a list with no elements still comes out as an empty list.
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

// The shape of a probe reply, built from its inner records outwards on the first call and kept for
// the whole run. It serves the reply itself and the "expected" member of both the import and the
// deletion payload, so a change here reaches all three.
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

// ---- the checks, worked out here from the record's fields ----------------------
//
// Each check's verdict is held against what the rules give for the same record:
// a check that passes what it must refuse, refuses what it must pass, or names
// another first failure fails the oracle.

// The first failure of a request: its kind and text; none when the request passes.
struct Failure {
  // Part of the comparison along with the text. Only a ".." in a request's path gives Failed here;
  // the other rules give BadPayload through refused().
  gpuz::ModuleError::Kind kind = gpuz::ModuleError::Kind::BadPayload;
  std::string text;
  bool operator==(const Failure&) const = default;
};
using Verdict = std::optional<Failure>;

Verdict refused(std::string text) { return Failure{gpuz::ModuleError::Kind::BadPayload, std::move(text)}; }

Verdict verdict_of(const im::Check& c) {
  if (c) return std::nullopt;
  return Failure{c.error().kind(), c.error().text()};
}

// An exclusive bound: 9007199254740991 passes and 9007199254740992 does not. Up to this size a
// double holds whole numbers exactly.
constexpr std::uint64_t kSafeSize = std::uint64_t{1} << 53;

bool blank(std::string_view s) { return gpuz::trim_unicode_space(s).empty(); }

// True for an empty text, so callers test the length first. The ranges are spelled out so that the
// answer depends on neither the locale nor the sign of char.
bool hex_text(std::string_view s, bool upper_too) {
  return std::all_of(s.begin(), s.end(), [upper_too](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
  });
}
bool sha256_text(std::string_view s) { return s.size() == 64 && hex_text(s, false); }
// Unlike a digest, a revision may have 40 digits as well as 64 and may use capitals: forty times
// "A" is a revision but no sha256.
bool revision_text(std::string_view s) { return (s.size() == 40 || s.size() == 64) && hex_text(s, true); }

// Splits at every slash and keeps the empty pieces: "/a//b" gives "", "a", "", "b", and "a/" gives
// "a", "". There is at least one piece, even for an empty path. The pieces are views into the
// caller's text and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// A path below the folder: not empty, not absolute, no backslash or NUL, every
// component a name.
bool relative_path(std::string_view p) {
  // The emptiness test comes first because front() needs a character. The set of refused
  // characters is given its length, 2, since a view made from the bare literal would end at the
  // NUL and search for the backslash alone.
  if (p.empty() || p.front() == '/' || p.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
    return false;
  // The empty piece refuses "a//b" and "a/". Dots inside a longer name are fine: "a..b" passes.
  for (auto c : components(p))
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

Verdict operation_id_verdict(std::string_view id) {
  // The length is counted in bytes: 64 letters of two bytes each fill the limit, and a 65th is
  // refused. An id made only of spaces counts as blank.
  if (id.size() > 128 || blank(id)) return refused("operationId must contain 1 to 128 characters");
  return std::nullopt;
}

// The blank test also keeps front() away from an empty path. Only a whole ".." component is
// traversal: "/a/../b" fails and "/a..b" passes. Empty and "." components are let through here,
// unlike in relative_path.
Verdict path_verdict(std::string_view path) {
  if (blank(path)) return refused("path is required");
  if (path.front() != '/') return refused("path must be absolute");
  for (auto c : components(path))
    if (c == "..") return Failure{gpuz::ModuleError::Kind::Failed, "path traversal ('..') is not allowed"};
  return std::nullopt;
}

// Raw weights: one anonymous repository and one raw unit of the whole size. A hub
// plan: its repositories, as many as it counts, adding up to its total, each
// named, at a revision, below the safe size, with units, from a path below the folder.
Verdict plan_verdict(const im::ProbeModelFolderResponse& e) {
  if (e.kind == im::ModelFolderKind::RawWeights) {
    // The count is 1 although the list of repositories is empty, because the one repository has no
    // name to list. The size test stands before units[0], so a plan without units is never
    // indexed.
    const bool one = e.repoCount == 1 && e.repositories.empty() && e.units.size() == 1 &&
                     e.units[0].kind == im::UnitKind::RawWeights && e.units[0].size_bytes == e.totalBytes;
    if (!one) return refused("raw weights require one anonymous expected repository");
    return std::nullopt;
  }
  // Wide enough not to wrap. In 64 bits, 2049 sizes just below the safe size would already pass
  // the end and could come out equal to a small total, and the number of repositories has no bound
  // here.
  unsigned __int128 sum = 0;
  // Without the emptiness test, a plan with no repositories, a count of 0 and a total of 0 would
  // agree with itself and pass.
  bool good = !e.repositories.empty() && e.repoCount == e.repositories.size();
  for (const auto& r : e.repositories) {
    sum += r.sizeBytes;
    // The failures share one text, so the loop can gather them in one flag instead of stopping at
    // the first. "." means the folder itself and is admitted by name, since relative_path refuses
    // it as a component.
    good = good && !blank(r.hfRepo) && revision_text(r.revision) && r.sizeBytes < kSafeSize && !r.unitIds.empty() &&
           (r.sourceRelativePath == "." || relative_path(r.sourceRelativePath));
  }
  if (!good || sum != e.totalBytes) return refused("expected Hugging Face repository plan is inconsistent");
  return std::nullopt;
}

// The rules for the units and the choice among them. A deletion passes no mode and so skips the
// availability and whole-repository rules. The order of the tests is part of the verdict, as the
// first one to fail decides the text.
Verdict selection_verdict(const im::ProbeModelFolderResponse& e, const std::vector<std::string>& selected,
                          std::optional<im::ImportMode> mode) {
  if (e.units.empty() || e.units.size() > im::kMaxImportUnits)
    return refused("expected import units must contain 1 to 2048 entries");
  std::map<std::string_view, const im::ProbeImportUnit*> units;
  for (const auto& u : e.units) {
    // emplace reports false for an id already in the map, which is how a repeat is found. The map
    // built here also answers the lookups of the selection and of the repository listings below.
    if (!sha256_text(u.id) || u.size_bytes >= kSafeSize || !units.emplace(u.id, &u).second)
      return refused("expected import unit ids must be unique lowercase sha256 digests");
  }
  std::set<std::string_view> chosen(selected.begin(), selected.end());
  // A repeated id shrinks the set: choosing the same unit twice gives a set of 1 against a list of
  // 2.
  if (selected.empty() || chosen.size() != selected.size() ||
      std::any_of(selected.begin(), selected.end(), [&](const std::string& id) { return !units.contains(id); }))
    return refused("selectedUnitIds must be a non-empty unique subset of the preflight units");
  if (mode) {
    // Goes through the units in the plan's order, not the selection's: with two unavailable units
    // chosen, the text is that of the one listed first in the plan. The unit's own reason is used
    // when it has one.
    for (const auto& u : e.units) {
      const auto& m = u.modes.of(*mode);
      if (chosen.contains(u.id) && !m.available)
        return refused(m.reason.value_or("selected import mode " + std::string(im::import_mode_name(*mode)) +
                                         " is unavailable"));
    }
    if (*mode == im::ImportMode::Move) {
      for (const auto& r : e.repositories) {
        const auto picked = std::count_if(r.unitIds.begin(), r.unitIds.end(),
                                          [&](const std::string& id) { return chosen.contains(id); });
        // All or nothing for each repository: of three units, choosing none or three passes,
        // choosing one or two is refused.
        if (picked != 0 && static_cast<std::size_t>(picked) != r.unitIds.size())
          return refused("move requires every import unit of repository " + r.hfRepo);
      }
    }
  }
  if (e.kind == im::ModelFolderKind::RawWeights) return std::nullopt;
  // Every unit is listed once, by a repository of its own name and revision, and
  // nothing else is listed.
  std::map<std::string_view, int> listings;
  std::size_t listed = 0;
  bool matched = true;
  for (const auto& r : e.repositories) {
    for (const auto& id : r.unitIds) {
      ++listed;
      ++listings[id];
      const auto u = units.find(id);
      matched = matched && u != units.end() && u->second->kind != im::UnitKind::RawWeights &&
                u->second->hf_repo == r.hfRepo && u->second->revision == r.revision;
    }
  }
  // Catches what the loop above lets by: with units A and B and the listing A, A, the ids are all
  // known and the number of entries is right, but A counts 2 and B counts 0. Asking for an
  // unlisted id adds it with 0, which fails too.
  for (const auto& u : e.units) matched = matched && listings[u.id] == 1;
  if (!matched || listed != e.units.size()) return refused("expected import units do not match their repositories");
  return std::nullopt;
}

Verdict slug_verdict(const im::ImportModelFolderPayload& p) {
  if (p.expected.kind != im::ModelFolderKind::RawWeights) {
    if (p.slug || p.expectedRootSha256) return refused("Hugging Face imports require their probed repository plan and no slug");
    return std::nullopt;
  }
  if (!p.slug) return refused("slug is required for raw weights");
  // The slug is never corrected, only refused: it passes when normalizing leaves it exactly as it
  // was.
  if (p.slug->size() > 64 || gpuz::import::normalize_model_slug(*p.slug) != *p.slug)
    return refused("slug must already be normalized by the private model rule");
  if (p.expectedRootSha256 && !sha256_text(*p.expectedRootSha256))
    return refused("expectedRootSha256 must be a lowercase sha256 digest");
  return std::nullopt;
}

// The first failure among the checks in the order the command runs them.
template <class... Checks>
Verdict first_of(Checks... checks) {
  // The comma fold runs left to right and calls a check only while no failure is held, so the
  // order of the arguments is the order of precedence and the later checks are not run after a
  // failure.
  Verdict v;
  ((v = v ? v : checks()), ...);
  return v;
}

Verdict import_verdict(const im::ImportModelFolderPayload& p) {
  return first_of([&] { return operation_id_verdict(p.operationId); }, [&] { return path_verdict(p.path); },
                  [&] {
                    // Compared byte for byte, with no tidying: "/m/" does not equal "/m". The
                    // path's own faults have already been named by the check before.
                    return p.path == p.expected.canonicalPath
                               ? Verdict{}
                               : refused("path must equal the canonical path returned by the preflight");
                  },
                  [&] { return plan_verdict(p.expected); },
                  [&] { return selection_verdict(p.expected, p.selectedUnitIds, p.mode); },
                  [&] { return slug_verdict(p); });
}

Verdict delete_verdict(const im::DeleteModelFolderUnitsPayload& p) {
  return first_of([&] { return path_verdict(p.path); },
                  [&] {
                    return p.path == p.expected.canonicalPath
                               ? Verdict{}
                               : refused("path must equal the canonical path returned by the cleanup probe");
                  },
                  [&] {
                    // Comes before the plan and the selection, so a referenced source gets this
                    // answer even when its plan is inconsistent too.
                    return p.expected.sourceOwnership == im::SourceOwnership::Referenced
                               ? refused("referenced cache sources are read-only")
                               : Verdict{};
                  },
                  [&] { return plan_verdict(p.expected); },
                  [&] { return selection_verdict(p.expected, p.selectedUnitIds, std::nullopt); });
}

// Whether a payload reader takes a text.
template <class Read>
auto reads(Read read) {
  // Takes a reader that wants the root value. A text that does not parse counts as not taken, and
  // the document stays alive in d while the reader looks at it.
  return [read](std::string_view t) {
    auto d = json::parse_document(t);
    return d && read(d->root());
  };
}

void check_verdict(const im::Check& got, const Verdict& expected, const char* what) {
  const Verdict seen_verdict = verdict_of(got);
  if (seen_verdict == expected) return;
  // Prints the texts alone. When both sides show the same words, the two differ in kind.
  std::fprintf(stderr, "oracle failed: %s gives %s, the rules give %s\n", what,
               seen_verdict ? seen_verdict->text.c_str() : "a pass", expected ? expected->text.c_str() : "a pass");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = oracle::as_text(data, size);
  auto doc = json::parse_document(text);
  if (!doc) return 0;
  const json::Value& v = doc->root();
  const auto input = oracle::input_tree(text);
  // A text the parser under test accepts must be readable by the oracle's own reading as well; a
  // disagreement stops the run here.
  GPUZ_FUZZ_CHECK(input.has_value());

  // The readers are tried in turn with no else between them, so a text that several accept is
  // checked under each of them.
  if (auto p = im::read_probe_payload(v)) {
    static const auto shape = oracle::record_shape({"path"});
    oracle::check_read(*input, Tree{{"path", p->path}}, shape);
    oracle::check_required_refused(*input, shape, reads(im::read_probe_payload));
  }
  if (auto p = im::read_cancel_payload(v)) {
    static const auto shape = oracle::record_shape({"operationId"});
    oracle::check_read(*input, Tree{{"operationId", p->operationId}}, shape);
    oracle::check_required_refused(*input, shape, reads(im::read_cancel_payload));
  }
  if (auto p = im::read_import_payload(v)) {
    static const auto shape = oracle::record_shape({"operationId", "path", "mode", oracle::optional_member("slug"),
                                                    oracle::optional_member("expectedRootSha256"),
                                                    {"expected", probe_reply_shape()}, "selectedUnitIds"});
    oracle::check_read(*input, seen(*p), shape);
    oracle::check_required_refused(*input, shape, reads(im::read_import_payload));
    check_verdict(im::validate_import_request(*p), import_verdict(*p), "the import check");
    // An operation id of 128 bytes is one the controller may send; one of 129 is not.
    for (const std::size_t length : {std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{129}}) {
      // Changes a copy, as the record itself is still needed for the round trip. With only the id
      // replaced, lengths 1, 127 and 128 give the verdict of the remaining fields, and 129 gives
      // the id's own failure.
      auto sized = *p;
      sized.operationId = std::string(length, 'o');
      check_verdict(im::validate_import_request(sized), import_verdict(sized), "the import check of a sized id");
    }
    round_trip(*p, [](const json::Value& w) { return im::read_import_payload(w); });
  }
  if (auto p = im::read_delete_payload(v)) {
    static const auto shape =
        oracle::record_shape({"path", {"expected", probe_reply_shape()}, "selectedUnitIds"});
    oracle::check_read(*input, seen(*p), shape);
    oracle::check_required_refused(*input, shape, reads(im::read_delete_payload));
    check_verdict(im::validate_delete_request(*p), delete_verdict(*p), "the deletion check");
    round_trip(*p, [](const json::Value& w) { return im::read_delete_payload(w); });
  }
  if (auto reply = im::read_probe_response(doc->node())) {
    oracle::check_read(*input, seen(*reply), probe_reply_shape());
    // Written out instead of using reads(), which hands over the root value, while this reader
    // takes a node.
    oracle::check_required_refused(*input, probe_reply_shape(), [](std::string_view t) {
      auto d = json::parse_document(t);
      return d && im::read_probe_response(d->node());
    });
    check_verdict(im::validate_expected_plan(*reply), plan_verdict(*reply), "the plan check");
    round_trip(*reply, [](const json::Value& w) { return im::read_probe_response(json::Node(w)); });
  }
  return 0;
}
