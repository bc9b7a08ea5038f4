/*
 * Tests the JSON layer from text to typed records: the parser, the readers for single values,
 * records and unions, the writers, and the event scan. Most tests are tables of a text and its
 * exact outcome, because the wording and place of a refusal are checked along with the refusal
 * itself. Nodes from `parse_document` know their place and keep repeated keys, so their errors end
 * in a line and column; nodes over a plain `Value` give the same words without one. At the end,
 * `Rebuild` turns scan events back into a tree, so the scan can be compared with the parser on the
 * same texts.
 */
#include "base/json_record.hpp"
#include "base/json_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace gpuz;
using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;

namespace {

// Gives "ok" for an accepted text, so accepted and refused rows share one table of strings.
std::string parse_error(std::string_view text) {
  auto d = json::parse_document(text);
  if (d) return "ok";
  return d.error().message;
}

}  // namespace

// Lines and columns count from 1, and the column names the offending character: in `[1,]` the
// bracket at 4. When the text ends too early it is the last character read on that line, so `tru`
// gives 3 and the empty text gives 0.
TEST(JsonParse, RefusesMalformedTextWithItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"a":1}{"b":2})", "trailing characters at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\n\n  {", "EOF while parsing an object at line 3 column 3"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"@", "expected value at line 1 column 1"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
      {R"({"a":[1,{"b":null}],"c":"\u00e9\ud83d\ude00"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The type follows the spelling first and the range second. 18446744073709551615 is the largest
// unsigned 64-bit value and one more becomes a float; the same happens one below
// -9223372036854775808. `-0` is a float because an integer would lose its sign.
TEST(JsonParse, KeepsIntegersApartFromFloats) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  std::vector<Case> cases = {
      {"5", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"-5", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"5.0", Value::value_t::number_float},
      {"5e0", Value::value_t::number_float},
      {"-0", Value::value_t::number_float},
      {"18446744073709551616", Value::value_t::number_float},
      {"-9223372036854775809", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  // Written back as they were read: an integer stays an integer, a float a float.
  EXPECT_EQ(json::parse("[5,5.0,-5,1.5]")->dump(), "[5,5.0,-5,1.5]");
}

TEST(JsonParse, DocumentKeepsRepeatedKeysWhileAPlainValueKeepsTheLast) {
  auto doc = json::parse_document(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(doc);
  // Both `a` members and `b` are counted.
  EXPECT_EQ(doc->root().size(), 3u);
  auto plain = json::parse(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":[]},"b":5})");
  ASSERT_TRUE(plain);
  // A repeated key keeps its first position and takes its last value: `b` stays ahead of `c`
  // although its 5 comes after it in the text. The same holds one level down, where `x` ends as
  // the empty list.
  EXPECT_EQ(plain->dump(), R"({"a":3,"b":5,"c":{"x":[]}})");
  // A large object costs no more per key than a small one.
  std::string big = "{";
  // 200000 members over 150000 names: k0 to k49999 come twice, and the second k0 is written at i =
  // 150000, which is the value expected below.
  for (int i = 0; i < 200000; ++i) big += fmt::format("{}\"k{}\":{}", i ? "," : "", i % 150000, i);
  big += "}";
  auto start = std::chrono::steady_clock::now();
  auto parsed = json::parse(big);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 150000u);
  EXPECT_EQ((*parsed)["k0"], 150000);
  // A generous bound for a slow machine. Searching all earlier keys for each new one would take
  // over ten billion comparisons and overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(JsonRead, TypedValuesRefuseWrongTypesAndWidths) {
  using Reader = std::function<Result<void, ReadError>(const Node&)>;
  // Readers return different value types. This wraps each into one signature that drops the value
  // and keeps the error, so they fit one table.
  auto as = [](auto reader) -> Reader {
    return [reader](const Node& n) -> Result<void, ReadError> {
      auto r = reader(n);
      if (!r) return Err{r.error()};
      return {};
    };
  };
  struct Case {
    const char* text;
    Reader read;
    std::string error;  // empty: accepted
  };
  // A value of the wrong type is placed at its first character, an integer out of range at its
  // last: `1.5` as u16 gives column 1, `70000` gives column 5.
  std::vector<Case> cases = {
      {"65535", as(json::read_u16), ""},
      {"70000", as(json::read_u16), "invalid value: integer `70000`, expected u16 at line 1 column 5"},
      {"-1", as(json::read_u16), "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"1.5", as(json::read_u16), "invalid type: floating point `1.5`, expected u16 at line 1 column 1"},
      {"2.0", as(json::read_u32), "invalid type: floating point `2.0`, expected u32 at line 1 column 1"},
      {"4294967295", as(json::read_u32), ""},
      {"4294967296", as(json::read_u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"256", as(json::read_u8), "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"18446744073709551615", as(json::read_u64), ""},
      {"9223372036854775808", as(json::read_i64),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775808", as(json::read_i64), ""},
      {"3", as(json::read_f64), ""},
      {"\"3\"", as(json::read_f64), "invalid type: string \"3\", expected f64 at line 1 column 1"},
      {"5", as(json::read_string), "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"null", as(json::read_string), "invalid type: null, expected a string at line 1 column 1"},
      {"\"a\\\"b\"", as(json::read_bool), "invalid type: string \"a\\\"b\", expected a boolean at line 1 column 1"},
      // Control characters are shown escaped, so a refusal stays on one line.
      {"\"a\\n\\u0000\\u0085\"", as(json::read_bool),
       "invalid type: string \"a\\n\\0\\u{85}\", expected a boolean at line 1 column 1"},
      {"true", as(json::read_string), "invalid type: boolean `true`, expected a string at line 1 column 1"},
      {"{}", as([](const Node& n) { return json::read_list(n, json::read_string); }),
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"[\"a\", 1]", as([](const Node& n) { return json::read_list(n, json::read_string); }),
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"[]", as([](const Node& n) { return json::read_map(n, json::read_string); }),
       "invalid type: sequence, expected a map at line 1 column 1"},
      {"{\"k\":1,\"k\":2}", as([](const Node& n) { return json::read_map(n, json::read_u8); }),
       "duplicate field `k` at line 1 column 11"},
      {"null", as([](const Node& n) { return json::read_optional(n, json::read_u16); }), ""},
      {"-3", as([](const Node& n) { return json::read_optional(n, json::read_u16); }),
       "invalid value: integer `-3`, expected u16 at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_document(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto r = c.read(doc->node());
    // An accepted value turns into the empty string, which is how the table marks it.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.text;
  }
  // Read from a value in memory there is no place to name; a signed integer that
  // code put there still reads as unsigned when it is not negative.
  Value built = Value::array({std::int64_t{7}, std::int64_t{-7}});
  EXPECT_EQ(*json::read_u16(Node(built[0])), 7);
  EXPECT_EQ(json::read_u16(Node(built[1])).error().message, "invalid value: integer `-7`, expected u16");
}

namespace {

// The 9 differs from zero, so an outcome shows whether `b` kept its default or was set to
// something by the reader.
struct Sample {
  std::string a;
  std::uint16_t b = 9;
  std::optional<std::string> c;
  bool operator==(const Sample&) const = default;
};

json::ReadResult<Sample> read_sample(const Node& n, UnknownKeys unknown, Need c_need = Need::Default) {
  // The position in this list is the `field` number handed to the callback below, so the two must
  // change together. `bee` is a second name for `b`: both set the same field, and giving both
  // counts as a duplicate.
  RecordSpec spec{"struct Sample", {{"a", Need::Required}, {"b", Need::Default, "bee"}, {"c", c_need}}, unknown};
  Sample s;
  // A field that the text leaves out does not change `s`, so `b` stays 9 and `c` stays absent.
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    if (field == 0) return json::into(s.a, json::read_string(v));
    if (field == 1) return json::into(s.b, json::read_u16(v));
    return json::into(s.c, json::read_optional(v, json::read_string));
  });
  if (!r) return Err{r.error()};
  return s;
}

// Folds the three possible ends into one string: a syntax error with a "parse: " prefix, the
// record reader's refusal, or the fields, with "-" for an absent `c`.
std::string sample_outcome(std::string_view text, UnknownKeys unknown, Need c_need = Need::Default) {
  auto v = json::parse_document(text);
  if (!v) return "parse: " + v.error().message;
  auto s = read_sample(v->node(), unknown, c_need);
  if (!s) return s.error().message;
  return fmt::format("a={} b={} c={}", s->a, s->b, s->c.value_or("-"));
}

}  // namespace

TEST(JsonRecord, ObjectAndArrayFormsWithTheReaderTexts) {
  struct Case {
    std::string text;
    UnknownKeys unknown;
    std::string outcome;
    // Stands last with a default, so rows name it just where the need of `c` matters.
    Need c_need = Need::Default;
  };
  // A fault of a key is placed just past its closing quote, which is the colon in these texts; a
  // missing field or a wrong length is placed at the closing bracket. In array form, default
  // fields may be left off the end. `["x"]` is therefore accepted, but once `c` is Optional it is
  // refused: `a` is read, `b` takes its default, and the first element lacking is number 2, the
  // length reported.
  std::vector<Case> cases = {
      {R"({"a":"x"})", UnknownKeys::Refuse, "a=x b=9 c=-"},
      {R"({"c":"z","b":3,"a":"x"})", UnknownKeys::Refuse, "a=x b=3 c=z"},
      {R"({"a":"x","bee":4})", UnknownKeys::Refuse, "a=x b=4 c=-"},
      {R"({"a":"x","b":4,"bee":5})", UnknownKeys::Refuse, "duplicate field `b` at line 1 column 21"},
      {R"({"a":"x","a":"y"})", UnknownKeys::Refuse, "duplicate field `a` at line 1 column 13"},
      {R"({"a":"x","zz":1})", UnknownKeys::Refuse,
       "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 14"},
      {R"({"a":"x","zz":1,"zz":2})", UnknownKeys::Skip, "a=x b=9 c=-"},
      // The first fault in the order of the text is the one reported.
      {R"({"zz":1,"a":5})", UnknownKeys::Refuse,
       "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 6"},
      {R"({"a":5,"zz":1})", UnknownKeys::Refuse, "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"b":1})", UnknownKeys::Refuse, "missing field `a` at line 1 column 7"},
      {R"({"a":"x","c":null})", UnknownKeys::Refuse, "a=x b=9 c=-"},
      {R"(["x"])", UnknownKeys::Refuse, "a=x b=9 c=-"},
      {R"(["x",2,"z"])", UnknownKeys::Refuse, "a=x b=2 c=z"},
      {R"(["x"])", UnknownKeys::Refuse, "invalid length 2, expected struct Sample with 3 elements at line 1 column 5",
       Need::Optional},
      {R"([])", UnknownKeys::Refuse, "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["x",2,"z",4])", UnknownKeys::Refuse,
       "invalid length 4, expected fewer elements in array at line 1 column 13"},
      {R"("x")", UnknownKeys::Refuse, "invalid type: string \"x\", expected struct Sample at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_outcome(c.text, c.unknown, c.c_need), c.outcome) << c.text;
}

// The wording changes with the number of fields: none, one, two joined by "or", and from three on
// the "one of" list seen in the tests above.
TEST(JsonRecord, UnknownFieldListsFollowTheRecordsSize) {
  auto outcome = [](std::vector<json::FieldSpec> fields) {
    RecordSpec spec{"struct T", std::move(fields), UnknownKeys::Refuse};
    // The value is built in memory, so the messages carry no line or column. Its one key is
    // unknown to all three records.
    Value v = {{"q", 1}};
    auto r = json::read_record(Node(v), spec, [](std::size_t, const Node&) -> Result<void, ReadError> { return {}; });
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(outcome({}), "unknown field `q`, there are no fields");
  EXPECT_EQ(outcome({{"a"}}), "unknown field `q`, expected `a`");
  EXPECT_EQ(outcome({{"a"}, {"b"}}), "unknown field `q`, expected `a` or `b`");
}

// For files both generations of the worker act on: one object only, no key twice
// anywhere; and records quoted beside their source read without places.
TEST(JsonRecord, ObjectOnlyRecordsRepeatedKeysAnywhereAndUnplacedReading) {
  RecordSpec object_only{"struct Sample", {{"a", Need::Required}}, UnknownKeys::Skip, /*array_form=*/false};
  auto read = [&](const Node& n) -> json::ReadResult<std::string> {
    // Has to look at the whole tree before the record is read. `note` is an unknown key that the
    // record skips, so a key repeated inside it would otherwise pass unnoticed.
    if (auto unique = json::refuse_repeated_keys(n); !unique) return Err{unique.error()};
    std::string a;
    auto r = json::read_record(n, object_only, [&](std::size_t, const Node& v) { return json::into(a, json::read_string(v)); });
    if (!r) return Err{r.error()};
    return a;
  };
  struct Case {
    std::string text;
    std::string placed;    // read_text
    std::string unplaced;  // read_text_unplaced
  };
  const std::vector<Case> cases = {
      {R"({"a":"x","note":{"k":[1,{"m":2}]}})", "x", "x"},
      {R"(["x"])", "invalid type: sequence, expected struct Sample at line 1 column 1",
       "invalid type: sequence, expected struct Sample"},
      {R"({"a":"x","note":1,"note":2})", "duplicate field `note` at line 1 column 25", "duplicate field `note`"},
      {R"({"a":"x","note":[{"k":1,"k":2}]})", "duplicate field `k` at line 1 column 28", "duplicate field `k`"},
      {R"({"note":1})", "missing field `a` at line 1 column 10", "missing field `a`"},
      {R"({"a":5})", "invalid type: integer `5`, expected a string at line 1 column 6",
       "invalid type: integer `5`, expected a string"},
      // A text that is not JSON names its place either way.
      {R"({"a":"x"} y)", "trailing characters at line 1 column 11", "trailing characters at line 1 column 11"},
  };
  auto outcome = [](const json::ReadResult<std::string>& r) { return r ? *r : r.error().message; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(json::read_text(c.text, read)), c.placed);
    EXPECT_EQ(outcome(json::read_text_unplaced(c.text, read)), c.unplaced);
  }
}

// In an object the tag may stand after other members; in an array it is the first element.
// `read_tag` gives the index of the variant, which the lambda turns back into its name.
TEST(JsonRecord, TaggedUnionsResolveTheTagWhereverItStands) {
  json::TaggedSpec tagged{"internally tagged enum Origin", "kind", {"path", "nfs"}};
  json::TaggedSpec three{"internally tagged enum Source", "kind", {"origin", "peer", "upstream"}};
  auto tag = [](const json::TaggedSpec& spec, std::string_view text) {
    // The plain parse gives values without places, so these messages end without a line and
    // column.
    auto d = json::parse(text);
    auto r = json::read_tag(Node(*d), spec);
    return r ? std::string(spec.variants[*r]) : r.error().message;
  };
  EXPECT_EQ(tag(tagged, R"({"host":"h","kind":"nfs"})"), "nfs");
  EXPECT_EQ(tag(tagged, R"(["path","/x"])"), "path");
  EXPECT_EQ(tag(tagged, R"({"host":"h"})"), "missing field `kind`");
  EXPECT_EQ(tag(tagged, R"([])"), "missing field `kind`");
  EXPECT_EQ(tag(tagged, R"({"kind":"smb"})"), "unknown variant `smb`, expected `path` or `nfs`");
  EXPECT_EQ(tag(three, R"({"kind":"x"})"), "unknown variant `x`, expected one of `origin`, `peer`, `upstream`");
  EXPECT_EQ(tag(tagged, R"({"kind":1})"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(tag(tagged, R"(5)"), "invalid type: integer `5`, expected internally tagged enum Origin");
  // A repeated tag: the plain value has lost it, the document still sees it.
  auto doc = json::parse_document(R"({"kind":"nfs","kind":"path"})");
  // Read from the document, where both `kind` members survive; the place is the colon after the
  // second one.
  auto r = json::read_tag(doc->node(), tagged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `kind` at line 1 column 21");

  // The variant's fields are read without the tag, by the variant's own record.
  RecordSpec path_spec{"struct variant Origin::Path", {{"hostPath", Need::Required}}};
  // Shared by the calls below. The field is required, so each accepted text overwrites what the
  // call before it left.
  std::string host;
  auto fields = [&](std::string_view text) {
    auto v = json::parse(text);
    // In array form the tag's element is not counted among the fields: `["path"]` leaves none,
    // hence "length 0" for a record of one element.
    auto res = json::read_variant_fields(Node(*v), tagged, path_spec, [&](std::size_t, const Node& n) {
      return json::into(host, json::read_string(n));
    });
    return res ? "ok:" + host : res.error().message;
  };
  EXPECT_EQ(fields(R"({"hostPath":"/m","kind":"path"})"), "ok:/m");
  EXPECT_EQ(fields(R"(["path","/n"])"), "ok:/n");
  EXPECT_EQ(fields(R"(["path"])"), "invalid length 0, expected struct variant Origin::Path with 1 element");
}

TEST(JsonWrite, KeepsKeyOrderAndRefusesTextThatIsNotUtf8) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array({1, 2});
  v["mid"] = Value::object();
  // The keys were added out of alphabetical order, so a writer that sorted them would fail here.
  EXPECT_EQ(*json::dump_compact(v), R"({"zeta":1,"alpha":[1,2],"mid":{}})");
  EXPECT_EQ(*json::dump_pretty(v), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"mid\": {}\n}");
  // A lone 0xff byte is never valid UTF-8; the writer reports an error instead of emitting it.
  EXPECT_FALSE(json::dump_compact(Value(std::string("\xff"))));
  // JSON has no spelling for NaN, so null takes its place.
  EXPECT_TRUE(json::float_value(std::nan("")).is_null());
  // The ".0" keeps the number a float when it is read back.
  EXPECT_EQ(json::float_value(std::optional<double>(2.0)).dump(), "2.0");
}

// A union of names: the name as a string, or an object whose one key is the name
// and whose value is null ({} too where the union allows it). The name is checked
// before the value, so an unknown name is reported as such.
TEST(JsonRead, UnionsOfNamesInBothFormsWithTheReaderTexts) {
  const std::vector<std::string_view> names = {"primary", "shared"};
  struct Case {
    std::string text;
    bool empty_object_is_unit;
    // The index into `names` as digits when accepted, else the message: "1" stands for `shared`.
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"("shared")", false, "1"},
      {R"({"primary":null})", false, "0"},
      {R"({"primary":{}})", false, "invalid type: map, expected unit"},
      {R"({"primary":{}})", true, "0"},
      {R"({"primary":{"x":1}})", true, "invalid type: map, expected unit"},
      {R"({"primary":1})", false, "invalid type: integer `1`, expected unit"},
      {R"({"primary":"x"})", true, "invalid type: string \"x\", expected unit"},
      {R"({"Primary":1})", false, "unknown variant `Primary`, expected `primary` or `shared`"},
      {R"("Shared")", false, "unknown variant `Shared`, expected `primary` or `shared`"},
      {R"({})", false, "invalid value: map, expected map with a single key"},
      {R"({"primary":null,"shared":null})", false, "invalid value: map, expected map with a single key"},
      {R"(null)", false, "invalid type: null, expected string or map"},
      {R"(["primary"])", false, "invalid type: sequence, expected string or map"},
      {R"(7)", false, "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& c : cases) {
    // Repeated keys are kept, so the reader sees as many members as the text has and can insist on
    // exactly one.
    Value v = *json::parse_keeping_repeats(c.text);
    auto r = json::read_unit_variant(Node(v), names, c.empty_object_is_unit);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.outcome) << c.text;
  }
  // The open form takes any name in the same shapes.
  Value any = *json::parse(R"({"Model.hfrepo":null})");
  // With no list of names to check against, the shape alone decides: the value must still be null,
  // as the `false` below shows.
  auto open = json::read_unit_name(Node(any));
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, "Model.hfrepo");
  Value bad = *json::parse(R"({"x":false})");
  EXPECT_EQ(json::read_unit_name(Node(bad)).error().message, "invalid type: boolean `false`, expected unit");
}

TEST(JsonRead, ObjectKeepsItsMembersInTextOrder) {
  Value v = *json::parse_keeping_repeats(R"({"z":1,"a":{"k":[true]},"m":null})");
  auto r = json::read_object(Node(v));
  ASSERT_TRUE(r);
  // The keys z, a, m are in no sorted order, so a container that sorts would be noticed.
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ((*r)["a"]["k"][0], true);
  // The plain parse would already have merged the two members and left nothing to refuse.
  Value repeated = *json::parse_keeping_repeats(R"({"a":1,"a":2})");
  EXPECT_EQ(json::read_object(Node(repeated)).error().message, "duplicate field `a`");
  EXPECT_EQ(json::read_object(Node(Value(nullptr))).error().message, "invalid type: null, expected a map");
  EXPECT_EQ(json::read_object(Node(Value::array())).error().message, "invalid type: sequence, expected a map");
}

namespace {

// Whether a member goes unreported in a scan that skips: keys of odd length, so
// that skipped and reported members mix at every depth.
bool skipped_key(std::string_view key) { return key.size() % 2 == 1; }

// Rebuilds the value a scan reports, keeping repeated keys as the text gives them.
// One that skips asks for the members of `skipped_key` keys to go unreported.
class Rebuild final : public json::ScanEvents {
 public:
  explicit Rebuild(bool skipping = false) : skipping_(skipping) {}
  Value value;

  void begin_array() override { open(Value::array()); }
  void begin_object() override { open(Value::object()); }
  void end_array() override { open_.pop_back(); }
  void end_object() override { open_.pop_back(); }
  // The reader's text is copied, as it is needed again after this call returns.
  void key(std::string_view k) override { key_ = std::string(k); }
  void string(std::string_view text) override { place(Value(std::string(text))); }
  void scalar(const Value& v) override { place(v); }
  // Answers for the member whose key was reported last, so it relies on `key` being called before
  // it.
  bool skip_value() override { return skipping_ && skipped_key(key_); }

 private:
  // Stores a finished or just opened value where it belongs: as the root when nothing is open,
  // else at the end of the innermost array, or in the innermost object under the last key. The
  // reference returned points at the stored value, which `open` needs.
  Value& place(Value v) {
    if (open_.empty()) {
      value = std::move(v);
      return value;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return parent.back();
    }
    // Goes to the vector beneath the ordered map. The map's own insertion looks for an equal key
    // first and would lose the repeats that this class must keep.
    auto& members = static_cast<Value::object_t::Container&>(parent.get_ref<Value::object_t&>());
    members.emplace_back(key_, std::move(v));
    return members.back().second;
  }
  // The value is placed while its parent is still the innermost open container, and becomes the
  // innermost itself only afterwards.
  void open(Value v) { open_.push_back(&place(std::move(v))); }

  bool skipping_;
  // The containers still open, outermost first. The pointers lead into the vectors of their
  // parents, which move their elements when they grow. They stay valid because just the innermost
  // container grows, and no pointer leads to one of its elements.
  std::vector<Value*> open_;
  // One key is enough for any depth: a container is placed under its key before the keys inside it
  // overwrite this.
  std::string key_;
};

// The tree without the members of skipped keys, at any depth.
Value without_skipped(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(without_skipped(e));
    return out;
  }
  if (!v.is_object()) return v;
  Value out = Value::object();
  // Appends to the vector beneath the map, as `Rebuild` does, so repeated keys with a reported
  // name survive the copy.
  auto& kept = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
  for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
    // A skipped member goes with its whole subtree. With odd lengths skipped,
    // `{"s":1,"kept":{"t":2}}` becomes `{"kept":{}}`.
    if (!skipped_key(k)) kept.emplace_back(k, without_skipped(member));
  }
  return out;
}

std::string scan_outcome(std::string_view text, bool skipping = false) {
  Rebuild r(skipping);
  auto s = json::scan(text, r);
  // What was rebuilt before the refusal is dropped; only the message counts.
  if (!s) return "refused: " + s.error().message;
  return r.value.dump();
}

// The reference for a scan. It parses the whole text and removes skipped members afterwards, so an
// error inside one of them still refuses the text, as the scan is expected to do.
std::string parse_outcome(std::string_view text, bool skipping = false) {
  auto v = json::parse_keeping_repeats(text);
  if (!v) return "refused: " + v.error().message;
  return skipping ? without_skipped(*v).dump() : v->dump();
}

// Texts at the edges of the grammar, each accepted or refused in its own words.
std::vector<std::string> edge_texts() {
  std::vector<std::string> texts = {
      "", "   ", "{} x", R"({"a":1}{"b":2})", R"({"a" 1})", "[1,]", R"({"a":1,})", "[1 2]", R"({"a":1 "b":2})",
      "{1:2}", "tru", "trux", "01", "-", "1.", "1.e5", "1e400", "\"a\x01\"", R"("\q")", R"("\udc00")",
      "\"\xff\"", "\"abc", "\n\n  {", "[1,\n2", "@", std::string(200, '['),
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
      R"({"a":[1,{"b":null}],"c":"\u00e9\ud83d\ude00"})",
      R"({"a":1,"b":2,"a":[true,false,-0,-5,18446744073709551616,2.5e3],"":{}})",
      R"(  [ "x" , { "k\"ey" : "v\\al\/ue\n" } , [ ] ]  )",
      "\"tail\xc3\"", "{\"k\":\"caf\xc3\xa9\"}",
      // The punctuation in and around its plain form: brackets with and without
      // space inside, a comma or a colon with space on either side, or doubled.
      "[ ]", "{ }", "[]", "{}", "[ 1]", "[1 ]", "[1 ,2]", "[1, 2]", "[1,,2]", "[,1]", "[1,]]", "{,}", "[[],[ ],{}]",
      R"({"a" :1})", R"({"a": 1})", R"({"a"::1})", R"({"a":1 ,"b":2})", R"({"a":1,,"b":2})", R"({"a":1,})",
      R"({"a":1,"b"})", R"({"a":[],"b":{},"c":""})", "[\"a\",]", "[\"a\"", "{\"a\":", "{\"a\"", "[1", "{"};
  // Every special byte at every place of a string around the strides of eight and
  // sixteen bytes.
  for (std::string special : {"\\\"", "\\n", "\\u0041", "\xc3\xa9", "\x01", "\xff", "\""}) {
    // A body of 35 letters puts the special at offsets 0 to 35, so it falls before, on and after
    // the boundaries at 8, 16, 24 and 32.
    for (std::size_t at = 0; at <= 35; ++at) {
      std::string body(35, 'a');
      body.insert(at, special);
      // The second copy checks that reading resumes at the right byte after the first string.
      texts.push_back("[\"" + body + "\",\"" + body + "\"]");
    }
  }
  return texts;
}

}  // namespace

// A scan accepts exactly what the tree parser accepts, with its refusal texts, and
// reports every value, decoded, in the order of the text.
TEST(JsonScan, ReadsAndRefusesAsTheParserDoes) {
  // One comparison covers both halves: equal dumps for accepted texts, and equal words and places
  // for refused ones.
  for (const auto& text : edge_texts()) EXPECT_EQ(scan_outcome(text), parse_outcome(text)) << text;
}

// A member whose value the reader skips is checked all the same: every text is
// accepted or refused as the parser does, in the same words at the same place,
// whatever of it stands inside a skipped value, and nothing of a skipped value
// is reported.
TEST(JsonScan, SkippedMembersAreCheckedAsAnyOther) {
  // This copy grows in the loop below, which therefore walks a fresh list: adding to a vector can
  // move the elements being read.
  std::vector<std::string> texts = edge_texts();
  // Each text as the value of a skipped member, alone and among others, at depth.
  for (const auto& text : edge_texts()) {
    // The key `s` has an odd length, so its value is skipped and is the whole content of the
    // object.
    texts.push_back(R"({"s":)" + text + "}");
    // `kept` has four letters and is reported, while `s` and `t` are skipped; the spaces around
    // the text check that the skip handles them too.
    texts.push_back(R"({"kept":1, "s" : )" + text + R"( ,"t":[2]})");
    // The text stands at two depths, skipped under `s` and again under `u`, inside the reported
    // members `ab` and `cd`.
    texts.push_back(R"([{"ab":{"s":)" + text + R"(,"cd":{"u":)" + text + "}}}]");
  }
  // Plain forms a skip steps over by itself, and the nesting limit inside them.
  for (const std::string& value : std::vector<std::string>{
           R"({"a":[1,-2.5,0,-0,true,false,null,"x\"y\\z\/\b\f\n\r\t"],"b" : { } , "c":[ [ ] ,{ "d" : 0.25 }]})",
        "123456789012345678901234567890", std::string(400, '9'), std::string(400, '9') + ".5", "1E2", "-",
        "-x", "0.", ".5", "nul", "nulll", "[1,]", "[1 2]", R"({"a":1,})", R"({"a" 1})", R"({"a":1 "b":2})",
        std::string(126, '[') + std::string(126, ']'), std::string(127, '[') + std::string(127, ']'),
        std::string(126, '{') + std::string(126, '}')}) {
    texts.push_back(R"({"s":)" + value + "}");
    // The reported member after the skipped one shows whether the skip ended at the right byte: if
    // it stopped early or late, `kept` would be lost or the text refused.
    texts.push_back(R"({"s":)" + value + R"(,"kept":"k"})");
  }
  // The message prints the text itself, since the rows have no names.
  for (const auto& text : texts) EXPECT_EQ(scan_outcome(text, true), parse_outcome(text, true)) << text;
}
