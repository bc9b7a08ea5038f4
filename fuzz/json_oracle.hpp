// The oracle of the JSON record readers: what a reader made of an input is held
// against the input itself, key by key. A round trip through the worker's own
// writer cannot see a field read into the wrong place, since the writer gives the
// reader back whatever it was handed; the input can.
//
// A target parses the input with `input_tree` (nlohmann's own parser, not the
// worker's), renders the record it read with `seen`-style code of its own, field
// by field and under the keys of the input, and describes the record type with a
// `Shape`. `check_read` then asks of every key the type knows that, where the
// input has it, the record holds the value the input gives it: a lost, moved,
// cut or altered field fails, and names the key's path. Where the input lacks a
// key, the member says what the record must then be: a required key makes the
// input unreadable (a record read without it is wrong, whatever it holds), an
// optional one reads as none, a defaulted one as its stated default.
#pragma once

#include "fuzz_input.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gpuz::fuzz {

using Tree = nlohmann::ordered_json;

// The input as nlohmann reads it; nothing when it is no JSON text. A repeated key
// holds its last value, in the place where it first stood. A raw NUL byte is no
// JSON anywhere in a text (not blank space, and inside a string a control
// character that must be escaped), though nlohmann's reader takes one outside a
// string for the end of the text and reads `{"a":1}` followed by NUL as an object.
inline std::optional<Tree> input_tree(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Tree t = Tree::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (t.is_discarded()) return std::nullopt;
  return t;
}

// Whether some object of a JSON text, at any depth, names one key twice (keys
// compared as their escapes read); nothing when the text is no JSON.
inline std::optional<bool> repeats_a_key(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  struct Keys : nlohmann::json_sax<Tree> {
    std::vector<std::vector<std::string>> open;  // the keys of each object open, none for an array
    bool repeated = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      open.emplace_back();
      return true;
    }
    bool key(string_t& k) override {
      for (const auto& seen : open.back()) repeated = repeated || seen == k;
      open.back().push_back(k);
      return true;
    }
    bool end_object() override {
      open.pop_back();
      return true;
    }
    bool start_array(std::size_t) override {
      open.emplace_back();
      return true;
    }
    bool end_array() override {
      open.pop_back();
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } keys;
  if (!Tree::sax_parse(text.begin(), text.end(), &keys, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
  return keys.repeated;
}

// A value whose repeated keys (kept by the worker's parser as second members, for
// a reader further on to refuse) are folded as `input_tree` folds them.
inline Tree last_wins(const Tree& v) {
  if (v.is_array()) {
    Tree out = Tree::array();
    for (const auto& e : v) out.push_back(last_wins(e));
    return out;
  }
  if (!v.is_object()) return v;
  Tree out = Tree::object();
  for (const auto& member : v.get_ref<const Tree::object_t&>()) out[member.first] = last_wins(member.second);
  return out;
}

// An optional field as a target renders it: its value, or null when it is none.
template <class T>
Tree or_null(const std::optional<T>& v) {
  return v ? Tree(*v) : Tree(nullptr);
}

struct Member;

// How a reader takes one value of its input.
struct Shape {
  enum class Kind { Value, Record, Variants, List, Map };
  Kind kind = Kind::Value;
  // Value: what the record holds for an input value, where the reader documents a
  // change (a lenient reader's default for a value of another type); none: the
  // value as it stands. Numbers compare by value (5 and 5.0 are one).
  std::function<Tree(const Tree&)> normalise;
  // Record: the keys it knows, in declaration order (the order of its array form).
  // Variants: one record per tag value, under the tag value as its key.
  std::shared_ptr<const std::vector<Member>> members;
  // Record, Variants: an array of the field values is read too (after the tag).
  bool array_form = true;
  // Variants: the key that names the variant.
  std::string tag;
  // List, Map: the shape of each element.
  std::shared_ptr<const Shape> element;
  // null reads as none (the record holds null for it).
  bool nullable = false;

  Shape or_null() const {
    Shape s = *this;
    s.nullable = true;
    return s;
  }
};

// What a record holds for a key its input lacks.
enum class Presence {
  // Nothing: the input is unreadable (also an array form that ends before it).
  Required,
  // None, rendered null (an array form that ends before it is unreadable).
  Optional,
  // Its default (an array form may end before it); `fallback` states the value
  // when the member knows it.
  Defaulted,
};

struct Member {
  std::string key;
  Shape shape = {};
  std::string alias = {};  // a second key the reader takes for this one
  Presence presence = Presence::Required;
  std::optional<Tree> fallback = std::nullopt;

  // A required plain value is the common member: its key alone names it.
  Member(const char* k) : key(k) {}
  Member(std::string k, Shape s, std::string a = {}) : key(std::move(k)), shape(std::move(s)), alias(std::move(a)) {}
};

// A member that may be absent (or null), and then reads as none.
inline Member optional_member(std::string key, Shape shape = {}) {
  Member m(std::move(key), std::move(shape));
  m.presence = Presence::Optional;
  return m;
}

// A member that may be absent, and then holds `fallback`.
inline Member defaulted_member(std::string key, Tree fallback, Shape shape = {}, std::string alias = {}) {
  Member m(std::move(key), std::move(shape), std::move(alias));
  m.presence = Presence::Defaulted;
  m.fallback = std::move(fallback);
  return m;
}

inline Shape value_shape(std::function<Tree(const Tree&)> normalise = nullptr) {
  Shape s;
  s.normalise = std::move(normalise);
  return s;
}

inline Shape record_shape(std::vector<Member> members, bool array_form = true) {
  Shape s;
  s.kind = Shape::Kind::Record;
  s.members = std::make_shared<const std::vector<Member>>(std::move(members));
  s.array_form = array_form;
  return s;
}

// `by_tag` holds one record shape per variant, keyed by the tag's value.
inline Shape variants_shape(std::string tag, std::vector<Member> by_tag, bool array_form = true) {
  Shape s;
  s.kind = Shape::Kind::Variants;
  s.tag = std::move(tag);
  s.members = std::make_shared<const std::vector<Member>>(std::move(by_tag));
  s.array_form = array_form;
  return s;
}

inline Shape list_shape(Shape element) {
  Shape s;
  s.kind = Shape::Kind::List;
  s.element = std::make_shared<const Shape>(std::move(element));
  return s;
}

// A JSON object as a map: every key of the input is an entry, in any order.
inline Shape map_shape(Shape element = {}) {
  Shape s;
  s.kind = Shape::Kind::Map;
  s.element = std::make_shared<const Shape>(std::move(element));
  return s;
}

namespace detail {

inline std::string show(const Tree& v) {
  std::string text = v.dump(-1, ' ', false, Tree::error_handler_t::replace);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

[[noreturn]] inline void read_wrong(const std::string& path, const Tree& input, const Tree* read) {
  std::fprintf(stderr, "oracle failed: %s is %s in the input, the reader holds %s\n", path.c_str(),
               show(input).c_str(), read ? show(*read).c_str() : "nothing");
  std::abort();
}

[[noreturn]] inline void absent_wrong(const std::string& path, const Tree& expected, const Tree* read) {
  std::fprintf(stderr, "oracle failed: %s is absent from the input and reads as %s, the reader holds %s\n",
               path.c_str(), show(expected).c_str(), read ? show(*read).c_str() : "nothing");
  std::abort();
}

[[noreturn]] inline void required_absent(const std::string& path, const Tree* read) {
  std::fprintf(stderr, "oracle failed: %s is required and absent from the input, yet the reader took it and holds %s\n",
               path.c_str(), read ? show(*read).c_str() : "nothing");
  std::abort();
}

inline const Tree* member_of(const Tree& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace detail

// Fails the oracle when a record read from an input that lacks member `m` (or an
// array form that ends before it) does not hold what the member says of its absence.
inline void check_absent(const Member& m, const Tree* held, const std::string& path, bool array_form) {
  switch (m.presence) {
    case Presence::Required:
      detail::required_absent(path, held);
    case Presence::Optional:
      // An array form must still give the place, as null.
      if (array_form) detail::required_absent(path, held);
      if (!held || !held->is_null()) detail::absent_wrong(path, Tree(nullptr), held);
      return;
    case Presence::Defaulted:
      if (m.fallback && (!held || !(*held == *m.fallback))) detail::absent_wrong(path, *m.fallback, held);
      return;
  }
}

// Fails the oracle when `read` (the record as the target rendered it: an object of
// every field under its key, every list as an array, every map as an object) is
// not what `input` says for a value of this shape.
inline void check_read(const Tree& input, const Tree& read, const Shape& shape, const std::string& path = "$") {
  if (shape.nullable && input.is_null()) {
    if (!read.is_null()) detail::read_wrong(path, input, &read);
    return;
  }
  switch (shape.kind) {
    case Shape::Kind::Value: {
      const Tree expected = shape.normalise ? shape.normalise(input) : input;
      if (!(expected == read)) detail::read_wrong(path, expected, &read);
      return;
    }
    case Shape::Kind::List: {
      if (!input.is_array() || !read.is_array() || input.size() != read.size()) detail::read_wrong(path, input, &read);
      for (std::size_t i = 0; i < input.size(); ++i)
        check_read(input[i], read[i], *shape.element, path + "[" + std::to_string(i) + "]");
      return;
    }
    case Shape::Kind::Map: {
      if (!input.is_object() || !read.is_object() || input.size() != read.size()) detail::read_wrong(path, input, &read);
      for (const auto& [k, v] : input.items()) {
        const Tree* held = detail::member_of(read, k);
        if (!held) detail::read_wrong(path + "." + k, v, nullptr);
        check_read(v, *held, *shape.element, path + "." + k);
      }
      return;
    }
    case Shape::Kind::Record: {
      if (!read.is_object()) detail::read_wrong(path, input, &read);
      const auto& members = *shape.members;
      if (input.is_array()) {
        // The fields in declaration order; an array may end early only where every
        // member left out has a default.
        if (!shape.array_form || input.size() > members.size()) detail::read_wrong(path, input, &read);
        for (std::size_t i = 0; i < members.size(); ++i) {
          const Member& m = members[i];
          const Tree* held = detail::member_of(read, m.key);
          if (i < input.size()) {
            if (!held) detail::read_wrong(path + "." + m.key, input[i], nullptr);
            check_read(input[i], *held, m.shape, path + "." + m.key);
          } else {
            check_absent(m, held, path + "." + m.key, /*array_form=*/true);
          }
        }
        return;
      }
      if (!input.is_object()) detail::read_wrong(path, input, &read);
      for (const auto& m : members) {
        const Tree* given = detail::member_of(input, m.key);
        if (!given && !m.alias.empty()) given = detail::member_of(input, m.alias);
        const Tree* held = detail::member_of(read, m.key);
        if (!given) {
          check_absent(m, held, path + "." + m.key, /*array_form=*/false);
          continue;
        }
        if (!held) detail::read_wrong(path + "." + m.key, *given, nullptr);
        check_read(*given, *held, m.shape, path + "." + m.key);
      }
      return;
    }
    case Shape::Kind::Variants: {
      // The tag: a member of the object, or the array's first element.
      const bool array_form = input.is_array() && shape.array_form && !input.empty();
      const Tree* tag = array_form ? &input.front() : detail::member_of(input, shape.tag);
      const Tree* held = detail::member_of(read, shape.tag);
      if (!tag || !held || !(*tag == *held)) detail::read_wrong(path + "." + shape.tag, tag ? *tag : input, held);
      const Member* variant = nullptr;
      for (const auto& m : *shape.members) {
        if (*tag == m.key) variant = &m;
      }
      if (!variant) detail::read_wrong(path + "." + shape.tag, *tag, held);
      if (input.is_array()) {
        check_read(Tree(input.begin() + 1, input.end()), read, variant->shape, path);
      } else {
        check_read(input, read, variant->shape, path);
      }
      return;
    }
  }
}


namespace detail {

// Copies of `v` that each lack one required key of a record in object form, at
// any depth (the tag of a variant counts as required), at most `limit` of them.
inline void lacking_one_key(const Tree& v, const Shape& shape, std::vector<Tree>& out, std::size_t limit) {
  if (out.size() >= limit || (shape.nullable && v.is_null())) return;
  // The copies of `v` with the member at `key` replaced by each copy of it that lacks a key.
  const auto nested = [&](const Tree& member, const Shape& member_shape, auto place) {
    std::vector<Tree> inner;
    lacking_one_key(member, member_shape, inner, limit - out.size());
    for (auto& t : inner) {
      Tree copy = v;
      place(copy) = std::move(t);
      out.push_back(std::move(copy));
    }
  };
  switch (shape.kind) {
    case Shape::Kind::Value: return;
    case Shape::Kind::List:
      if (!v.is_array()) return;
      for (std::size_t i = 0; i < v.size() && out.size() < limit; ++i)
        nested(v[i], *shape.element, [i](Tree& t) -> Tree& { return t[i]; });
      return;
    case Shape::Kind::Map:
      if (!v.is_object()) return;
      for (const auto& [k, member] : v.items()) {
        if (out.size() >= limit) return;
        nested(member, *shape.element, [k = k](Tree& t) -> Tree& { return t[k]; });
      }
      return;
    case Shape::Kind::Record:
      if (!v.is_object()) return;
      for (const auto& m : *shape.members) {
        if (out.size() >= limit) return;
        std::string at = m.key;
        if (!member_of(v, at) && !m.alias.empty()) at = m.alias;
        const Tree* given = member_of(v, at);
        if (!given) continue;
        if (m.presence == Presence::Required) {
          Tree copy = v;
          copy.erase(m.key);
          if (!m.alias.empty()) copy.erase(m.alias);
          out.push_back(std::move(copy));
        }
        nested(*given, m.shape, [at](Tree& t) -> Tree& { return t[at]; });
      }
      return;
    case Shape::Kind::Variants: {
      const Tree* tag = member_of(v, shape.tag);
      if (!tag) return;
      Tree copy = v;
      copy.erase(shape.tag);
      out.push_back(std::move(copy));
      for (const auto& m : *shape.members) {
        if (*tag == m.key) lacking_one_key(v, m.shape, out, limit);
      }
      return;
    }
  }
}

}  // namespace detail

// The texts of `input` less one required key each (at any depth): a reader that
// took `input` must refuse every one of them. A key the reader reads as a default
// when it is absent shows here on any input that has it, not only on one of the
// few that lack it.
template <class Accepts>
void check_required_refused(const Tree& input, const Shape& shape, Accepts accepts, std::size_t limit = 64) {
  std::vector<Tree> variants;
  detail::lacking_one_key(input, shape, variants, limit);
  for (const auto& v : variants) {
    const std::string text = v.dump(-1, ' ', false, Tree::error_handler_t::replace);
    if (accepts(std::string_view(text))) {
      std::fprintf(stderr, "oracle failed: an input without one of its required keys was read: %s\n",
                   detail::show(v).c_str());
      std::abort();
    }
  }
}

}  // namespace gpuz::fuzz
