// The JSON record layer: parsing with positions, typed reading of records with the
// reader's fixed refusal texts, and writing that keeps key order.
//
// Records are read the way every file and payload of the worker is read:
//   - a record is a JSON object (or an array of its field values in declaration
//     order); keys match exactly; a known key given twice is refused
//     ("duplicate field `x`"); an unknown key is skipped or refused
//     ("unknown field `x`, expected one of `a`, `b`"), as the record says; an
//     absent required key is refused ("missing field `x`");
//   - every value must have its field's JSON type ("invalid type: integer `5`,
//     expected a string"); integers are kept apart from floats and must fit the
//     field's width ("invalid value: integer `70000`, expected u16");
//   - a document read from text names the place of the fault
//     (" at line 3 column 14"); a value read from memory has no place.
//
// nlohmann's own parser keeps only the last of two equal keys, which would let a
// repeated key through unseen; the parser here keeps both members so that the
// record reader can refuse the repetition, and records where every value stands.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace gpuz::json {

// Objects keep their key order, on reading and on writing.
using Value = nlohmann::ordered_json;

struct ReadError {
  std::string message;
};

template <class T>
using ReadResult = Result<T, ReadError>;

class Document;
ReadResult<Document> parse_document(std::string_view text);

// A value being read, with the document it stands in (for the place of a fault).
class Node {
 public:
  explicit Node(const Value& v, const Document* doc = nullptr) : v_(&v), doc_(doc) {}

  const Value& value() const { return *v_; }
  const Value* operator->() const { return v_; }
  const Value& operator*() const { return *v_; }
  const Document* document() const { return doc_; }
  // A value inside this one (a member or an element), read from the same document.
  Node child(const Value& v) const { return Node(v, doc_); }

  // "invalid type: {found}, expected {expected}", placed at the start of the value.
  ReadError invalid_type(std::string_view expected) const;
  // "invalid value: {found}, expected {expected}", placed at the end of the value.
  ReadError invalid_value(std::string_view expected) const;
  // A text of the caller's, placed at the start or at the end of the value.
  ReadError error_at_start(std::string message) const;
  ReadError error_at_end(std::string message) const;
  // A text placed at the character after the key of this member value.
  ReadError error_at_key(std::string message) const;

 private:
  const Value* v_;
  const Document* doc_;
};

// A parsed text: the value, and where each value and member key stands in it.
class Document {
 public:
  const Value& root() const { return *root_; }
  Node node() const { return Node(*root_, this); }

  // Byte offsets in the text: start of the value, just past its end, and just past
  // the key when the value is an object member.
  struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t key_end = 0;
  };
  const Span* span_of(const Value& v) const;
  // " at line {} column {}" after `consumed` bytes of the text.
  std::string place(std::size_t consumed) const;

 private:
  friend ReadResult<Document> parse_document(std::string_view text);
  std::unique_ptr<Value> root_;
  std::unordered_map<const Value*, Span> spans_;
  std::vector<std::size_t> line_starts_;
};

// Parses one JSON text for the record reader: a repeated key is kept as a second
// member (for the record to refuse), and the place of every value is recorded.
// Anything but white space after the value is refused ("trailing characters").
ReadResult<Document> parse_document(std::string_view text);

// Parses one JSON text into a plain value; a repeated key holds its last value.
ReadResult<Value> parse(std::string_view text);

// How a number beyond the range of a double (such as 1e400) is read: refused with
// the whole text, as every reader does by default, or read as null, for a text
// whose other values stay good without it (a measurement with one unusable figure).
enum class OutOfRangeNumbers { Refuse, AsNull };
ReadResult<Value> parse(std::string_view text, OutOfRangeNumbers numbers);

// Parses one JSON text into a plain value that keeps a repeated key as a second
// member, for a record reader further on to refuse. Every text from outside the
// worker goes through this parser or the two above: they share the nesting limit
// of 128 levels, so no input can exhaust the stack.
ReadResult<Value> parse_keeping_repeats(std::string_view text);

// Writes compactly (no blanks) or indented by two spaces per level; keys keep
// their order. Fails only on text that is not valid UTF-8.
Result<std::string, std::string> dump_compact(const Value& v);
Result<std::string, std::string> dump_pretty(const Value& v);

// How a value is named in a refusal: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

// ---- typed values ---------------------------------------------------------------

ReadResult<std::string> read_string(const Node& n);
ReadResult<bool> read_bool(const Node& n);
ReadResult<std::uint8_t> read_u8(const Node& n);
ReadResult<std::uint16_t> read_u16(const Node& n);
ReadResult<std::uint32_t> read_u32(const Node& n);
ReadResult<std::uint64_t> read_u64(const Node& n);
// A count of things, 64 bits wide, named by the platform's size type ("usize") in refusals.
ReadResult<std::uint64_t> read_usize(const Node& n);
ReadResult<std::int64_t> read_i64(const Node& n);
// Any JSON number.
ReadResult<double> read_f64(const Node& n);
// The value as it stands (members repeated in the text stay repeated).
inline ReadResult<Value> read_raw(const Node& n) { return n.value(); }
// A JSON object with any members, kept in the order of the text ("a map"). A key
// given twice is refused, as in `read_map`.
ReadResult<Value> read_object(const Node& n);

// A union of names: the name as a JSON string, or an object with exactly that one
// key whose value is null ({"oom": null}); where `empty_object_is_unit`, the value
// {} counts as null too. Refusals: "invalid type: {}, expected string or map",
// "invalid value: map, expected map with a single key", "invalid type: {}, expected
// unit", and for a name outside `names` "unknown variant `{}`, expected {}".
// Gives the index of the name in `names`.
ReadResult<std::size_t> read_unit_variant(const Node& n, const std::vector<std::string_view>& names,
                                          bool empty_object_is_unit = false);
// The same shape, but any name is taken: gives the name itself.
ReadResult<std::string> read_unit_name(const Node& n, bool empty_object_is_unit = false);

template <class F>
using ReadValueT = std::remove_cvref_t<decltype(std::declval<std::invoke_result_t<F&, const Node&>>().value())>;

// null reads as none; anything else through `read`.
template <class F>
ReadResult<std::optional<ReadValueT<F>>> read_optional(const Node& n, F read) {
  if (n->is_null()) return std::optional<ReadValueT<F>>{};
  auto r = read(n);
  if (!r) return Err{std::move(r).error()};
  return std::optional<ReadValueT<F>>{std::move(r).value()};
}

// A JSON array, each element through `read`; the first refused element refuses the list.
template <class F>
ReadResult<std::vector<ReadValueT<F>>> read_list(const Node& n, F read) {
  if (!n->is_array()) return Err{n.invalid_type("a sequence")};
  std::vector<ReadValueT<F>> out;
  out.reserve(n->size());
  for (const auto& e : *n) {
    auto r = read(n.child(e));
    if (!r) return Err{std::move(r).error()};
    out.push_back(std::move(r).value());
  }
  return out;
}

// A JSON object as a map ordered by key bytes, each value through `read`. A key
// given twice is refused: the text would say two things of one entry.
template <class F>
ReadResult<std::map<std::string, ReadValueT<F>>> read_map(const Node& n, F read) {
  if (!n->is_object()) return Err{n.invalid_type("a map")};
  std::map<std::string, ReadValueT<F>> out;
  for (const auto& [k, v] : n->items()) {
    Node child = n.child(v);
    if (out.contains(k)) return Err{child.error_at_key("duplicate field `" + k + "`")};
    auto r = read(child);
    if (!r) return Err{std::move(r).error()};
    out.emplace(k, std::move(r).value());
  }
  return out;
}

// Stores a read value into a record field; gives the refusal when there is one.
template <class T, class U>
Result<void, ReadError> into(T& slot, ReadResult<U> r) {
  if (!r) return Err{std::move(r).error()};
  slot = std::move(r).value();
  return {};
}

// ---- records --------------------------------------------------------------------

enum class Need {
  Required,  // absent: "missing field"; missing at the end of an array: "invalid length"
  Default,   // absent or missing at the end of an array: the record keeps its default
  Optional,  // absent in an object: none; missing at the end of an array: "invalid length"
};

struct FieldSpec {
  std::string_view key;
  Need need = Need::Default;
  std::string_view alias = {};  // a second key read as this field
};

enum class UnknownKeys { Skip, Refuse };

struct RecordSpec {
  std::string expecting;  // "struct Manifest", "struct variant SharedOrigin::Nfs"
  std::vector<FieldSpec> fields;
  UnknownKeys unknown = UnknownKeys::Skip;
  // Also read from an array of the field values in declaration order. A record
  // whose file is always one object says no, and an array is refused as any other
  // non-object ("invalid type: sequence, expected struct X").
  bool array_form = true;
};

// Called once for each field present, in the order of the text; `field` is the
// index in `RecordSpec::fields`.
using FieldReader = std::function<Result<void, ReadError>(std::size_t field, const Node& value)>;

// Reads a record from its object or array form. Fields that are absent keep what
// the caller's record holds (its defaults).
Result<void, ReadError> read_record(const Node& n, const RecordSpec& spec, const FieldReader& read_field);

// Reads a record made only of text fields: `slots` holds one place per field of
// `spec`, in the same order.
Result<void, ReadError> read_string_fields(const Node& n, const RecordSpec& spec,
                                           const std::vector<std::string*>& slots);

// A union tagged by one key inside the object (or by the first element of the array form).
struct TaggedSpec {
  std::string expecting;               // "internally tagged enum SharedOrigin"
  std::string_view tag;                // "kind"
  std::vector<std::string_view> variants;  // in declaration order
};

// The index of the variant the tag names.
ReadResult<std::size_t> read_tag(const Node& n, const TaggedSpec& spec);

// Reads the fields of the chosen variant: every member but the tag, or every
// element after the first.
Result<void, ReadError> read_variant_fields(const Node& n, const TaggedSpec& tagged, const RecordSpec& spec,
                                            const FieldReader& read_field);

// Refuses a key given twice in any object of the value, at any depth, also inside
// values no record reads ("duplicate field `x`", placed after the second key): for
// files whose meaning must not depend on which of two equal keys a reader keeps.
Result<void, ReadError> refuse_repeated_keys(const Node& n);

// Parses `text` and reads it with `read` (a function of `const Node&`).
template <class F>
ReadResult<ReadValueT<F>> read_text(std::string_view text, F read) {
  auto doc = parse_document(text);
  if (!doc) return Err{std::move(doc).error()};
  return read(doc->node());
}

// The same, but the reader's refusals carry no place ("missing field `x`"): for
// records whose message names their source another way, such as a response body
// quoted beside the refusal. A text that is not JSON still names its place.
template <class F>
ReadResult<ReadValueT<F>> read_text_unplaced(std::string_view text, F read) {
  auto doc = parse_document(text);
  if (!doc) return Err{std::move(doc).error()};
  return read(Node(doc->root()));
}

// ---- writing helpers ------------------------------------------------------------

template <class T>
Value optional_value(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// A non-finite float is written as null.
Value float_value(double d);
Value float_value(const std::optional<double>& d);

template <class T>
Value map_value(const std::map<std::string, T>& m) {
  Value out = Value::object();
  // The keys are unique and already in order: appended without a lookup each.
  auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace_back(k, Value(v));
  return out;
}

}  // namespace gpuz::json
