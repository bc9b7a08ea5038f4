/*
 * Parses JSON text strictly, either into a tree of values or into a stream of events, and reads
 * typed values, records and tagged unions out of such a tree. One parser class holds the grammar
 * for both outputs, so they refuse a text in the same words. A document also remembers where its
 * values stood in the text, keyed by their addresses in the finished tree, and the readers use
 * that to add a line and column to their errors. Readers stop at the first failure and return it.
 */
#include "base/json_record.hpp"
#include "base/json_plain.hpp"
#include "base/json_scan.hpp"

#include "base/text/hex.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <utility>

namespace gpuz::json {

namespace {

// The same limit as the plain skipping steps use, so a value is not accepted by one path at a
// depth the other refuses.
constexpr int kMaxDepth = kNestingLimit;

// Keeps a float recognisable in a message: 1.0 prints as "1" and gets ".0" added, while "1.5",
// "1e+20", "inf" and "nan" already hold one of the searched characters and stay as they are.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// ---- places ---------------------------------------------------------------------

const Document::Span* Document::span_of(const Value& v) const {
  // The lookup is by address, so a copy of a value taken out of the tree has no span and gives
  // null.
  auto it = spans_.find(&v);
  return it == spans_.end() ? nullptr : &it->second;
}

std::string Document::place(std::size_t consumed) const {
  // line_starts_ holds the offset of the first byte of every line.
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), consumed);
  std::size_t line = static_cast<std::size_t>(it - line_starts_.begin());
  std::size_t start = line_starts_[line - 1];
  return fmt::format(" at line {} column {}", line, consumed - start);
}

namespace {

// The last argument picks the place: 0 is the first byte of the value, 1 its last byte, and 2 the
// byte after the closing quote of its key. A node without a document, or a value without a span,
// keeps the bare message.
std::string placed(const Node& n, std::string message, int where) {
  const Document* doc = n.document();
  if (!doc) return message;
  const Document::Span* span = doc->span_of(n.value());
  if (!span) return message;
  std::size_t consumed = where == 0 ? span->start + 1 : where == 1 ? span->end : span->key_end + 1;
  return message + doc->place(consumed);
}

}  // namespace

ReadError Node::invalid_type(std::string_view expected) const {
  return ReadError{placed(*this, fmt::format("invalid type: {}, expected {}", describe(*v_), expected), 0)};
}
// Placed at the end of the value, unlike a wrong type, which is placed at its first byte.
ReadError Node::invalid_value(std::string_view expected) const {
  return ReadError{placed(*this, fmt::format("invalid value: {}, expected {}", describe(*v_), expected), 1)};
}
ReadError Node::error_at_start(std::string message) const { return ReadError{placed(*this, std::move(message), 0)}; }
ReadError Node::error_at_end(std::string message) const { return ReadError{placed(*this, std::move(message), 1)}; }
ReadError Node::error_at_key(std::string message) const { return ReadError{placed(*this, std::move(message), 2)}; }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return "string " + quoted_literal(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// Two names are joined by "or", three or more become a list. An empty list would leave a bare "one
// of ", which is why read_object_fields words that case itself.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ---- parsing --------------------------------------------------------------------

namespace {

// One instance serves one call of run or scan, since the offset is not reset between calls. The
// text is only viewed, so it must outlive the parser, and so must any string view passed to the
// events.
class Parser {
 public:
  Parser(std::string_view text, bool keep_repeated,
         OutOfRangeNumbers numbers = OutOfRangeNumbers::Refuse)
      : s_(text), keep_(keep_repeated), out_of_range_null_(numbers == OutOfRangeNumbers::AsNull) {}

  ReadResult<Value> run(std::vector<Document::Span>* spans) {
    // A null pointer means that no spans are recorded, which spares plain parsing the cost.
    spans_ = spans;
    Value v;
    if (auto r = value(v, 0, 0); !r) return Err{std::move(r).error()};
    skip_ws();
    if (i_ < s_.size()) return Err{fail_peek("trailing characters")};
    return v;
  }

  // Checks the text as `run` does, reporting each value to `events` instead of
  // building it.
  Result<void, ReadError> scan(ScanEvents& events) {
    events_ = &events;
    // A false result implies that fault_ was filled: the scan steps return false only through
    // refuse or by passing on another step's false.
    if (!scan_value(0)) return Err{std::move(*fault_)};
    skip_ws();
    if (i_ < s_.size()) return Err{fail_peek("trailing characters")};
    return {};
  }

  // The offset of the first byte of every line, for the places a document names.
  std::vector<std::size_t> line_starts() const {
    // Starts with 0, so an empty text still has a first line.
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < s_.size(); ++i)
      if (s_[i] == '\n') starts.push_back(i + 1);
    return starts;
  }

 private:
  using Status = Result<void, ReadError>;

  // The lines are counted only when a fault is named: a text read whole never pays for them.
  ReadError fail_at(std::string_view what, std::size_t consumed) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return ReadError{fmt::format("{} at line {} column {}", what, line, consumed - line_start)};
  }
  // The fault is the byte at the current offset.
  ReadError fail_peek(std::string_view what) const { return fail_at(what, std::min(i_ + 1, s_.size())); }
  ReadError fail_eof(std::string_view what) const { return fail_at(what, s_.size()); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Status value(Value& out, int depth, std::size_t key_end) {
    skip_ws();
    if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a value")};
    std::size_t index = 0;
    if (spans_) {
      // The span is pushed before the value's children are read, so a parent precedes them in the
      // list. index_spans relies on that order.
      index = spans_->size();
      spans_->push_back(Document::Span{i_, 0, key_end});
    }
    Status st = value_at(out, depth);
    if (!st) return st;
    // Reached through the index and not a reference, because reading the children may have grown
    // the vector and moved its elements.
    if (spans_) (*spans_)[index].end = i_;
    return {};
  }

  // The caller has skipped blanks and made sure that a byte is there; the first byte alone decides
  // the kind of value.
  Status value_at(Value& out, int depth) {
    char c = s_[i_];
    switch (c) {
      case 'n': return literal("null", out, Value(nullptr));
      case 't': return literal("true", out, Value(true));
      case 'f': return literal("false", out, Value(false));
      case '"': {
        std::string str;
        if (auto r = string(str); !r) return r;
        out = Value(std::move(str));
        return {};
      }
      case '[': return array(out, depth);
      case '{': return object(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return Err{fail_peek("expected value")};
    }
  }

  Status literal(std::string_view word, Value& out, Value v) {
    for (char expected : word) {
      if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a value")};
      if (s_[i_] != expected) return Err{fail_peek("expected ident")};
      // Moving on byte by byte puts a fault on the first wrong letter: "nulx" is refused at column
      // 4, and "nul" as an early end.
      ++i_;
    }
    out = std::move(v);
    return {};
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Status number(Value& out) {
    std::size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a value")};
    // A zero may stand alone or before a point or an exponent, but not before another digit, so
    // "012" is refused at the 1.
    if (s_[i_] == '0') {
      ++i_;
      if (digit()) return Err{fail_peek("invalid number")};
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return Err{fail_peek("invalid number")};
    }
    std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a value")};
      if (!digit()) return Err{fail_peek("invalid number")};
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a value")};
      if (!digit()) return Err{fail_peek("invalid number")};
      while (digit()) ++i_;
    }
    std::string_view lexeme = s_.substr(start, i_ - start);
    // A lexeme with neither point nor exponent is tried as an integer first, to keep all 64 bits
    // exact. Non-negative ones are stored unsigned and negative ones signed, which the typed
    // readers below depend on.
    if (!is_float) {
      std::string_view digits = s_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
      std::uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc()) {
        if (!negative) {
          out = Value(magnitude);
          return {};
        }
        // "-0" is a float, as it cannot be told apart from 0 as an integer.
        if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          // The subtraction wraps in unsigned arithmetic before the cast. For -5 it gives 2^64 -
          // 5, which becomes -5; a magnitude of 2^63, the largest one let through, becomes the
          // smallest signed value without a signed overflow.
          out = Value(static_cast<std::int64_t>(0 - magnitude));
          return {};
        }
      }
      // Too large for a 64-bit integer: it reads as a float.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    // from_chars reports numbers that are too large and too small alike and leaves the result
    // unset. strtod tells them apart: 1e400 becomes infinity and is handled below, while 1e-400
    // becomes 0 and is accepted. It needs a terminating zero, which a view does not have, hence
    // the copy.
    if (ec == std::errc::result_out_of_range) {
      std::string copy(lexeme);
      d = std::strtod(copy.c_str(), nullptr);  // the worker never changes the C locale
    }
    if (!std::isfinite(d)) {
      // The place is the end of the number, as the offset already stands past its last digit.
      if (!out_of_range_null_) return Err{fail_at("number out of range", i_)};
      out = Value(nullptr);
      return {};
    }
    out = Value(d);
    return {};
  }

  Result<unsigned, ReadError> hex4() {
    unsigned v = 0;
    // The offset moves past each good digit, so a refusal names the exact byte that is not a hex
    // digit, and success leaves it after the fourth.
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a string")};
      int h = hex_digit_value(s_[i_]);
      if (h < 0) return Err{fail_peek("invalid escape")};
      v = v * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return v;
  }

  // Writes one code point in one to four bytes. U+20AC takes the third branch: the top four bits
  // give E2, the middle six 82 and the low six AC. Surrogates do not reach it, because the caller
  // has refused or combined them.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Status string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a string")};
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing a string")};
        // The offset passes the letter before it is judged, so an unknown escape is reported at
        // the letter and not at the backslash.
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto first = hex4();
            if (!first) return Err{std::move(first).error()};
            unsigned cp = *first;
            // A trailing half cannot come first. A leading half must be followed at once by a
            // second escape that holds a trailing half.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return Err{fail_at("lone leading surrogate in hex escape", i_)};
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                return Err{fail_at("unexpected end of hex escape", i_)};
              }
              i_ += 2;
              auto second = hex4();
              if (!second) return Err{std::move(second).error()};
              if (*second < 0xDC00 || *second > 0xDFFF) {
                return Err{fail_at("lone leading surrogate in hex escape", i_)};
              }
              // Each half carries ten bits above a base of 0x10000. For D83D and DE00 the halves
              // give 0xF400 and 0x200, and the sum is U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return Err{fail_at("invalid escape", i_)};
        }
        continue;
      }
      if (c < 0x20) return Err{fail_peek("control character (\\u0000-\\u001F) found while parsing a string")};
      if (c < 0x80) {
        // A run of plain characters is taken at once, not byte by byte.
        std::size_t end = i_ + 1;
        while (end < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        out.append(s_.data() + i_, end - i_);
        i_ = end;
        continue;
      }
      std::uint32_t cp = 0;
      // A length of 0 means that the bytes are not valid UTF-8. Otherwise the whole sequence is
      // copied unchanged; the decoded code point is not used.
      std::size_t len = utf8_sequence(s_, i_, cp);
      if (len == 0) return Err{fail_peek("invalid unicode code point")};
      out.append(s_.substr(i_, len));
      i_ += len;
    }
  }

  // ---- the punctuation of lists and objects, shared by the tree and the scan

  enum class Step { More, Done };

  // Past the opening bracket of a list or an object: Done when it closes at once.
  Result<Step, ReadError> open_item(int depth, char close, std::string_view eof) {
    // The outermost container has depth 0, so 128 nested ones are accepted and the 129th is
    // refused. The check comes before the bracket is passed, so the fault is placed on it, and it
    // bounds the recursion of the parser.
    if (depth + 1 > kMaxDepth) return Err{fail_peek("recursion limit exceeded")};
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return Err{fail_eof(eof)};
    if (s_[i_] != close) return Step::More;
    ++i_;
    return Step::Done;
  }

  // Past the comma after an element or a member (More), or past the closing bracket (Done).
  Result<Step, ReadError> after_item(char close, std::string_view eof, std::string_view expected) {
    skip_ws();
    if (i_ >= s_.size()) return Err{fail_eof(eof)};
    if (s_[i_] == ',') {
      ++i_;
      skip_ws();
      // Caught here so that "[1,]" is called a trailing comma and not a missing value. When the
      // text ends after the comma, the next item's reader reports the early end.
      if (i_ < s_.size() && s_[i_] == close) return Err{fail_peek("trailing comma")};
      return Step::More;
    }
    if (s_[i_] != close) return Err{fail_peek(expected)};
    ++i_;
    return Step::Done;
  }
  Result<Step, ReadError> after_element() { return after_item(']', "EOF while parsing a list", "expected `,` or `]`"); }
  Result<Step, ReadError> after_member() {
    return after_item('}', "EOF while parsing an object", "expected `,` or `}`");
  }

  // At the opening quote of a member's key.
  Status at_key() {
    skip_ws();
    if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing an object")};
    if (s_[i_] != '"') return Err{fail_peek("key must be a string")};
    return {};
  }
  // Past the colon after a member's key.
  Status past_colon() {
    skip_ws();
    if (i_ >= s_.size()) return Err{fail_eof("EOF while parsing an object")};
    if (s_[i_] != ':') return Err{fail_peek("expected `:`")};
    ++i_;
    return {};
  }

  Status array(Value& out, int depth) {
    auto open = open_item(depth, ']', "EOF while parsing a list");
    if (!open) return Err{std::move(open).error()};
    // Set before the early return, so that an empty list still comes out as an array and not as
    // null.
    out = Value::array();
    if (*open == Step::Done) return {};
    auto& arr = out.get_ref<Value::array_t&>();
    for (;;) {
      // Read into a local and then moved in, so its address changes on the way. That is why spans
      // are listed by order here and tied to addresses only when the tree is finished.
      Value element;
      if (auto r = value(element, depth + 1, 0); !r) return r;
      arr.push_back(std::move(element));
      auto next = after_element();
      if (!next) return Err{std::move(next).error()};
      if (*next == Step::Done) return {};
    }
  }

  Status object(Value& out, int depth) {
    auto open = open_item(depth, '}', "EOF while parsing an object");
    if (!open) return Err{std::move(open).error()};
    out = Value::object();
    if (*open == Step::Done) return {};
    auto& members = out.get_ref<Value::object_t&>();
    // The members are gathered first and moved in once: the object's own list holds
    // constant keys, so each growth of it would copy every member made so far, with
    // all that member holds.
    std::vector<std::pair<std::string, Value>> gathered;
    for (;;) {
      if (auto r = at_key(); !r) return r;
      std::string key;
      if (auto r = string(key); !r) return r;
      // The offset just past the key's closing quote, before any blanks or the colon. Errors about
      // the key are placed from it.
      std::size_t key_end = i_;
      if (auto r = past_colon(); !r) return r;
      Value member;
      if (auto r = value(member, depth + 1, key_end); !r) return r;
      // Appended even when the key is there already: the record reader refuses it,
      // and a plain value keeps the last one (below).
      gathered.emplace_back(std::move(key), std::move(member));
      auto next = after_member();
      if (!next) return Err{std::move(next).error()};
      if (*next == Step::Done) {
        // Filled through the underlying container, whose emplace_back does not look for an equal
        // key, so repeats reach keep_last or the record readers.
        auto& list = static_cast<Value::object_t::Container&>(members);
        list.reserve(gathered.size());
        for (auto& [k, v] : gathered) list.emplace_back(std::move(k), std::move(v));
        if (!keep_) keep_last(members);
        return {};
      }
    }
  }

  // ---- scanning: the grammar of `value`, `array` and `object` above, with each
  // value reported as it is read; the refusals are theirs, word for word.
  //
  // A large answer is mostly punctuation between short strings. Each piece of it is
  // taken inline in its plain form (a comma right before the next item, a colon
  // right after a key, a bracket with no space inside); anything else goes to the
  // shared reading above, which accepts it or refuses it in its own words. The
  // scan's own steps say only whether they went on; the first refusal is kept
  // aside and handed out once at the end, rather than a result built and checked
  // at every step.

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // The callers return false at once, so nothing runs afterwards that could replace the stored
  // fault.
  bool refuse(ReadError e) {
    fault_ = std::move(e);
    return false;
  }
  template <class R>
  bool refuse_with(R&& r) {
    return refuse(std::move(r).error());
  }

  // A string in its plain place is read here rather than through `scan_value`:
  // most values of an answer are strings.
  bool scan_item(int depth) {
    // The two steps call each other without looping: scan_value comes back here only when it
    // stands at a quote, and this line is then passed by.
    if (!at('"')) return scan_value(depth);
    std::string_view text;
    if (!scan_string(text)) return false;
    events_->string(text);
    return true;
  }

  bool scan_value(int depth) {
    skip_ws();
    if (i_ >= s_.size()) return refuse(fail_eof("EOF while parsing a value"));
    const char c = s_[i_];
    if (c == '"') return scan_item(depth);
    if (c == '[') return scan_array(depth);
    if (c == '{') return scan_object(depth);
    Value scalar;
    // Strings, lists and objects were taken above, so only the three words, numbers and bytes that
    // start no value arrive here.
    if (auto r = value_at(scalar, depth); !r) return refuse_with(std::move(r));
    events_->scalar(scalar);
    return true;
  }

  // A string's text: a view of the input when it holds nothing to decode, else
  // decoded into the scan's scratch text (valid until the next string).
  bool scan_string(std::string_view& text) {
    // The run of plain bytes either ends at the closing quote, and the text is a view of the
    // input, or stops at something else. In that case the offset still stands at the opening
    // quote, and string reads the whole text again from there.
    const std::size_t end = plain_.plain_end(i_ + 1);
    if (end < s_.size() && s_[end] == '"') {
      text = s_.substr(i_ + 1, end - i_ - 1);
      i_ = end + 1;
      return true;
    }
    scratch_.clear();
    if (auto r = string(scratch_); !r) return refuse_with(std::move(r));
    text = scratch_;
    return true;
  }

  // At an opening bracket: `open_item`.
  bool scan_open(int depth, char close, std::string_view eof, Step& step) {
    // The offset moves only when the short path succeeds. Anything else, a depth beyond the limit
    // or the end of the text included, is left for open_item to judge from the same bracket.
    if (depth + 1 <= kMaxDepth && i_ + 1 < s_.size()) {
      const char next = s_[i_ + 1];
      if (next == close) {
        i_ += 2;
        step = Step::Done;
        return true;
      }
      if (!is_ws(next)) {
        ++i_;
        step = Step::More;
        return true;
      }
    }
    auto open = open_item(depth, close, eof);
    if (!open) return refuse_with(std::move(open));
    step = *open;
    return true;
  }

  // After an element or a member: `after_item`.
  bool scan_after(char close, Step& step) {
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      step = Step::Done;
      return true;
    }
    // A comma right before the closing bracket is kept out of this path, so that after_item can
    // refuse it as a trailing comma.
    if (i_ + 1 < s_.size() && s_[i_] == ',' && s_[i_ + 1] != close && !is_ws(s_[i_ + 1])) {
      ++i_;
      step = Step::More;
      return true;
    }
    auto next = close == ']' ? after_element() : after_member();
    if (!next) return refuse_with(std::move(next));
    step = *next;
    return true;
  }

  bool scan_array(int depth) {
    Step step = Step::Done;
    if (!scan_open(depth, ']', "EOF while parsing a list", step)) return false;
    // Reported only after the bracket was accepted, so a list nested too deeply gives no begin
    // event. A refusal later in the list leaves the begin without an end.
    events_->begin_array();
    while (step == Step::More) {
      if (!scan_item(depth + 1)) return false;
      if (!scan_after(']', step)) return false;
    }
    events_->end_array();
    return true;
  }

  bool scan_object(int depth) {
    Step step = Step::Done;
    if (!scan_open(depth, '}', "EOF while parsing an object", step)) return false;
    events_->begin_object();
    while (step == Step::More) {
      if (!at('"')) {
        if (auto r = at_key(); !r) return refuse_with(std::move(r));
      }
      std::string_view key;
      if (!scan_string(key)) return false;
      // The key may be a view of the scratch text, which the next decoded string overwrites. It is
      // therefore reported before the value is read, and a reader that needs it longer must copy
      // it.
      events_->key(key);
      if (at(':')) {
        ++i_;
      } else if (auto r = past_colon(); !r) {
        return refuse_with(std::move(r));
      }
      // The reader is asked after it has seen the key, so it can choose by name. A skipped value
      // is still checked in full but gives no events.
      if (events_->skip_value() ? !skip_value(depth + 1) : !scan_item(depth + 1)) return false;
      if (!scan_after('}', step)) return false;
    }
    events_->end_object();
    return true;
  }

  // ---- skipping: a member value the reader keeps nothing of is checked without
  // being reported. Its plain forms are stepped over in one pass (`PlainSteps`):
  // strings without a control, their escapes well formed, numbers without an
  // exponent, the three words, and brackets and punctuation with or without
  // blanks. At anything else the value is read again from its start by the scan
  // above, reporting nothing, which accepts it or refuses it in its own words.

  // Reports nothing of a value being skipped.
  struct Unreported final : ScanEvents {
    void begin_array() override {}
    void end_array() override {}
    void begin_object() override {}
    void end_object() override {}
    void key(std::string_view) override {}
    void string(std::string_view) override {}
    void scalar(const Value&) override {}
  };

  bool skip_value(int depth) {
    // The plain pass changes nothing in the parser, so on 0 the offset still stands where the
    // value began. No real end can be 0, because a value takes at least one byte.
    if (const std::size_t past = plain_.skip_plain(i_, depth); past != 0) {
      i_ = past;
      return true;
    }
    Unreported none;
    // The reader's events are swapped out for the second reading and put back whether it succeeds
    // or not.
    ScanEvents* reader = std::exchange(events_, &none);
    const bool ok = scan_value(depth);
    events_ = reader;
    return ok;
  }

  // A repeated key holds its last value, in the place where the key first stood.
  // One pass with an index, so that a large object costs no more than a small one.
  static void keep_last(Value::object_t& members) {
    // For a:1, b:2, a:3 the third member moves its 3 into the first slot and is marked as
    // repeated; the rebuilt list is a:3, b:2.
    auto& list = static_cast<Value::object_t::Container&>(members);
    if (list.size() < 2) return;
    // Most objects are small and repeat nothing: a comparison of each pair settles
    // that without building an index.
    if (list.size() <= kPairwiseRepeatCheck) {
      bool any = false;
      for (std::size_t i = 1; i < list.size() && !any; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (list[i].first == list[j].first) {
            any = true;
            break;
          }
        }
      }
      if (!any) return;
    }
    // The keys are views into the list. They stay valid because this pass moves only values and
    // does not change the size of the list.
    std::unordered_map<std::string_view, std::size_t> first;
    std::vector<bool> repeated(list.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto [it, inserted] = first.emplace(list[i].first, i);
      if (!inserted) {
        list[it->second].second = std::move(list[i].second);
        repeated[i] = true;
        any = true;
      }
    }
    if (!any) return;
    Value::object_t::Container kept;
    kept.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The constant key is copied and only the value is moved.
      if (!repeated[i]) kept.emplace_back(list[i].first, std::move(list[i].second));
    }
    list.swap(kept);
  }

  // At this size the pairwise check makes at most 120 comparisons.
  static constexpr std::size_t kPairwiseRepeatCheck = 16;

  ScanEvents* events_ = nullptr;
  // Holds the last decoded string. Its storage is reused, so a view of it lasts only until the
  // next string that needs decoding.
  std::string scratch_;
  std::optional<ReadError> fault_;

  std::string_view s_;
  // Must stay declared after s_, since members are initialised in the order of declaration and
  // this one is built from that view.
  PlainSteps plain_{s_};
  bool keep_;
  bool out_of_range_null_;
  // The offset of the next unread byte.
  std::size_t i_ = 0;
  std::vector<Document::Span>* spans_ = nullptr;
};

// Visits the tree in the order in which the parser met the values, parent first and then its
// children from left to right, and gives each the next span. Both walks must agree exactly: one
// member dropped or moved would shift every later span onto the wrong value.
void index_spans(const Value& v, const std::vector<Document::Span>& spans, std::size_t& next,
                 std::unordered_map<const Value*, Document::Span>& out) {
  out.emplace(&v, spans[next++]);
  if (v.is_object()) {
    for (const auto& member : v.get_ref<const Value::object_t&>()) index_spans(member.second, spans, next, out);
  } else if (v.is_array()) {
    for (const auto& e : v.get_ref<const Value::array_t&>()) index_spans(e, spans, next, out);
  }
}

}  // namespace

ReadResult<Document> parse_document(std::string_view text) {
  // Repeats are kept because each of them has a span of its own; dropping one would put the spans
  // out of step with the tree.
  Parser p(text, true);
  std::vector<Document::Span> spans;
  auto v = p.run(&spans);
  if (!v) return Err{std::move(v).error()};
  Document doc;
  // The root goes to the heap before its addresses are taken. Moving the document then moves only
  // the pointer, and the recorded addresses stay good.
  doc.root_ = std::make_unique<Value>(std::move(v).value());
  doc.line_starts_ = p.line_starts();
  std::size_t next = 0;
  index_spans(*doc.root_, spans, next, doc.spans_);
  return doc;
}

ReadResult<Value> parse(std::string_view text) {
  // Repeats are dropped here, so a record read from this tree sees the last value of a key and has
  // no duplicate to refuse.
  Parser p(text, false);
  return p.run(nullptr);
}

Result<void, ReadError> scan(std::string_view text, ScanEvents& events) {
  Parser p(text, false);
  return p.scan(events);
}

ReadResult<Value> parse(std::string_view text, OutOfRangeNumbers numbers) {
  Parser p(text, false, numbers);
  return p.run(nullptr);
}

Result<void, ReadError> scan(std::string_view text, ScanEvents& events, OutOfRangeNumbers numbers) {
  Parser p(text, false, numbers);
  return p.scan(events);
}

ReadResult<Value> parse_keeping_repeats(std::string_view text) {
  // As in a document, repeated keys stay in the tree for the readers to find, but no spans are
  // recorded, so errors come without a place.
  Parser p(text, true);
  return p.run(nullptr);
}

Result<std::string, std::string> dump_compact(const Value& v) {
  try {
    // Dumping throws on a string that is not valid UTF-8; the catch turns that into an ordinary
    // error with the library's text.
    return v.dump();
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

Result<std::string, std::string> dump_pretty(const Value& v) {
  try {
    return v.dump(2);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

// JSON has no form for an infinity or a NaN, so they are stored as null.
Value float_value(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }
Value float_value(const std::optional<double>& d) { return d ? float_value(*d) : Value(nullptr); }

// ---- typed values ---------------------------------------------------------------

ReadResult<std::string> read_string(const Node& n) {
  if (!n->is_string()) return Err{n.invalid_type("a string")};
  return n->get<std::string>();
}

ReadResult<bool> read_bool(const Node& n) {
  if (!n->is_boolean()) return Err{n.invalid_type("a boolean")};
  return n->get<bool>();
}

namespace {

template <class T>
ReadResult<T> read_unsigned(const Node& n, std::string_view name) {
  if (n->is_number_unsigned()) {
    std::uint64_t v = n->get<std::uint64_t>();
    // A number of the right kind but too large is an invalid value, not an invalid type: 300 read
    // as u8 gives "invalid value: integer `300`, expected u8".
    if (v > std::numeric_limits<T>::max()) return Err{n.invalid_value(name)};
    return static_cast<T>(v);
  }
  if (n->is_number_integer()) {
    // Values built in memory hold small non-negative integers as signed ones.
    std::int64_t v = n->get<std::int64_t>();
    // The sign is tested first, as the cast would turn a negative number into a huge positive one.
    // Parsed negative integers come this way as well and are refused here.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return Err{n.invalid_value(name)};
    return static_cast<T>(v);
  }
  return Err{n.invalid_type(name)};
}

}  // namespace

ReadResult<std::uint8_t> read_u8(const Node& n) { return read_unsigned<std::uint8_t>(n, "u8"); }
ReadResult<std::uint16_t> read_u16(const Node& n) { return read_unsigned<std::uint16_t>(n, "u16"); }
ReadResult<std::uint32_t> read_u32(const Node& n) { return read_unsigned<std::uint32_t>(n, "u32"); }
ReadResult<std::uint64_t> read_u64(const Node& n) { return read_unsigned<std::uint64_t>(n, "u64"); }
ReadResult<std::uint64_t> read_usize(const Node& n) { return read_unsigned<std::uint64_t>(n, "usize"); }

ReadResult<std::int64_t> read_i64(const Node& n) {
  if (n->is_number_unsigned()) {
    std::uint64_t v = n->get<std::uint64_t>();
    // Only an unsigned number can exceed the range, from 2^63 on; one already stored as signed
    // fits as it is.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Err{n.invalid_value("i64")};
    return static_cast<std::int64_t>(v);
  }
  if (n->is_number_integer()) return n->get<std::int64_t>();
  return Err{n.invalid_type("i64")};
}

ReadResult<double> read_f64(const Node& n) {
  // Integers are accepted too. Beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (!n->is_number()) return Err{n.invalid_type("f64")};
  return n->get<double>();
}

ReadResult<Value> read_object(const Node& n) {
  if (!n->is_object()) return Err{n.invalid_type("a map")};
  std::unordered_set<std::string_view> seen;
  for (const auto& member : n->get_ref<const Value::object_t&>()) {
    // Only a tree parsed with its repeats kept can fail here. The set holds views of the keys,
    // which stay in place while the tree is only read.
    if (!seen.insert(member.first).second) {
      return Err{n.child(member.second).error_at_key(fmt::format("duplicate field `{}`", member.first))};
    }
  }
  return n.value();
}

namespace {

// The name of a union of names, checked against `names` (none: any name) before its
// unit value is looked at, so that an unknown name is reported as such.
ReadResult<std::string> read_variant_name(const Node& n, const std::vector<std::string_view>* names,
                                          bool empty_object_is_unit) {
  auto known = [&](const std::string& name, const Node& at) -> Result<void, ReadError> {
    // A null list accepts any name, which is how read_unit_name uses this.
    if (!names || std::find(names->begin(), names->end(), name) != names->end()) return {};
    return Err{at.error_at_end(fmt::format("unknown variant `{}`, expected {}", name, one_of(*names)))};
  };
  if (n->is_string()) {
    const auto& name = n->get_ref<const std::string&>();
    if (auto r = known(name, n); !r) return Err{std::move(r).error()};
    return name;
  }
  if (!n->is_object()) return Err{n.invalid_type("string or map")};
  const auto& members = n->get_ref<const Value::object_t&>();
  // The object form carries the name as its only key, so both "idle" and {"idle": null} read as
  // idle. An empty object or a second key is refused.
  if (members.size() != 1) return Err{n.invalid_value("map with a single key")};
  const auto& [name, unit] = *members.begin();
  Node value = n.child(unit);
  if (auto r = known(name, value); !r) return Err{std::move(r).error()};
  // Null is always a unit; an empty object counts only when the caller allows it.
  bool is_unit = unit.is_null() || (empty_object_is_unit && unit.is_object() && unit.empty());
  if (!is_unit) return Err{value.invalid_type("unit")};
  return name;
}

}  // namespace

ReadResult<std::size_t> read_unit_variant(const Node& n, const std::vector<std::string_view>& names,
                                          bool empty_object_is_unit) {
  auto name = read_variant_name(n, &names, empty_object_is_unit);
  if (!name) return Err{std::move(name).error()};
  // The search cannot miss, because the name was already checked against this same list.
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), *name) - names.begin());
}

ReadResult<std::string> read_unit_name(const Node& n, bool empty_object_is_unit) {
  return read_variant_name(n, nullptr, empty_object_is_unit);
}

// ---- records --------------------------------------------------------------------

namespace {

std::string count_text(const RecordSpec& spec) {
  return fmt::format("{} with {} element{}", spec.expecting, spec.fields.size(), spec.fields.size() == 1 ? "" : "s");
}

std::optional<std::size_t> field_index(const RecordSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    // An empty alias means that the field has none. Without that test an empty key would match
    // every field without an alias. The index returned is the one the field reader is called with.
    if (spec.fields[i].key == key || (!spec.fields[i].alias.empty() && spec.fields[i].alias == key)) return i;
  }
  return std::nullopt;
}

Result<void, ReadError> read_object_fields(const Node& n, const RecordSpec& spec, std::string_view skip_key,
                                           const FieldReader& read_field) {
  std::vector<bool> seen(spec.fields.size(), false);
  for (const auto& member : n->get_ref<const Value::object_t&>()) {
    const std::string& key = member.first;
    Node value = n.child(member.second);
    // The skipped key is the tag of a union, already read by read_tag. It is passed over before
    // the lookup, so it is not refused as unknown.
    if (!skip_key.empty() && key == skip_key) continue;
    auto index = field_index(spec, key);
    if (!index) {
      if (spec.unknown == UnknownKeys::Skip) continue;
      std::vector<std::string_view> names;
      for (const auto& f : spec.fields) names.push_back(f.key);
      std::string expected = names.empty() ? "there are no fields" : "expected " + one_of(names);
      return Err{value.error_at_key(fmt::format("unknown field `{}`, {}", key, expected))};
    }
    // Seen fields are tracked by index and not by key, so a field given once by its name and once
    // by its alias is a duplicate too, reported under its main name.
    if (seen[*index]) return Err{value.error_at_key(fmt::format("duplicate field `{}`", spec.fields[*index].key))};
    seen[*index] = true;
    if (auto r = read_field(*index, value); !r) return r;
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    // Only required fields are missed here. For the others the field reader is simply not called,
    // and what the caller set beforehand stands.
    if (!seen[i] && spec.fields[i].need == Need::Required) {
      return Err{n.error_at_end(fmt::format("missing field `{}`", spec.fields[i].key))};
    }
  }
  return {};
}

Result<void, ReadError> read_array_fields(const Node& n, const RecordSpec& spec, std::size_t first,
                                          const FieldReader& read_field) {
  const auto& elements = n->get_ref<const Value::array_t&>();
  // Guards the unsigned subtraction, which would wrap for a list shorter than the number of
  // elements to pass over.
  std::size_t count = elements.size() > first ? elements.size() - first : 0;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (i < count) {
      if (auto r = read_field(i, n.child(elements[first + i])); !r) return r;
    } else if (spec.fields[i].need != Need::Default) {
      return Err{n.error_at_end(fmt::format("invalid length {}, expected {}", i, count_text(spec)))};
    }
  }
  // Surplus elements are refused only after the fields were read, so a bad field is reported ahead
  // of the wrong length.
  if (count > spec.fields.size()) {
    return Err{n.error_at_end(fmt::format("invalid length {}, expected fewer elements in array", count))};
  }
  return {};
}

}  // namespace

Result<void, ReadError> read_record(const Node& n, const RecordSpec& spec, const FieldReader& read_field) {
  if (n->is_object()) return read_object_fields(n, spec, {}, read_field);
  // The list form gives the fields in the order of the spec and is taken only where the spec
  // allows it.
  if (n->is_array() && spec.array_form) return read_array_fields(n, spec, 0, read_field);
  return Err{n.invalid_type(spec.expecting)};
}

Result<void, ReadError> read_string_fields(const Node& n, const RecordSpec& spec,
                                           const std::vector<std::string*>& slots) {
  // The slots stand in the order of the spec's fields, one for each. A list that is too short
  // makes at() throw and not write elsewhere.
  return read_record(n, spec, [&](std::size_t field, const Node& v) { return into(*slots.at(field), read_string(v)); });
}

Result<void, ReadError> refuse_repeated_keys(const Node& n) {
  if (n->is_object()) {
    std::unordered_set<std::string_view> seen;
    for (const auto& member : n->get_ref<const Value::object_t&>()) {
      Node value = n.child(member.second);
      // The key is checked before its value is entered, so a repeat at this level is reported
      // ahead of one inside the repeated member. For parsed text the nesting limit bounds the
      // recursion.
      if (!seen.insert(member.first).second) {
        return Err{value.error_at_key(fmt::format("duplicate field `{}`", member.first))};
      }
      if (auto r = refuse_repeated_keys(value); !r) return r;
    }
  } else if (n->is_array()) {
    for (const auto& e : n->get_ref<const Value::array_t&>()) {
      if (auto r = refuse_repeated_keys(n.child(e)); !r) return r;
    }
  }
  return {};
}

// Finds which variant a union holds and gives its index in the spec. The caller uses that to pick
// the record spec for read_variant_fields, which does not check the tag again.
ReadResult<std::size_t> read_tag(const Node& n, const TaggedSpec& spec) {
  auto resolve = [&](const Node& tag) -> ReadResult<std::size_t> {
    if (!tag->is_string()) return Err{tag.invalid_type("variant identifier")};
    const auto& name = tag->get_ref<const std::string&>();
    for (std::size_t i = 0; i < spec.variants.size(); ++i)
      if (spec.variants[i] == name) return i;
    return Err{tag.error_at_end(fmt::format("unknown variant `{}`, expected {}", name, one_of(spec.variants)))};
  };
  if (n->is_object()) {
    std::optional<std::size_t> found;
    for (const auto& member : n->get_ref<const Value::object_t&>()) {
      if (member.first != spec.tag) continue;
      Node tag = n.child(member.second);
      // The walk goes on after the tag is found, so that a second one is refused wherever it
      // stands among the members.
      if (found) return Err{tag.error_at_key(fmt::format("duplicate field `{}`", spec.tag))};
      auto r = resolve(tag);
      if (!r) return r;
      found = *r;
    }
    if (!found) return Err{n.error_at_end(fmt::format("missing field `{}`", spec.tag))};
    return *found;
  }
  if (n->is_array()) {
    if (n->empty()) return Err{n.error_at_end(fmt::format("missing field `{}`", spec.tag))};
    // In the list form the tag is the first element, and the fields follow it.
    return resolve(n.child(n->front()));
  }
  return Err{n.invalid_type(spec.expecting)};
}

Result<void, ReadError> read_variant_fields(const Node& n, const TaggedSpec& tagged, const RecordSpec& spec,
                                            const FieldReader& read_field) {
  if (n->is_object()) return read_object_fields(n, spec, tagged.tag, read_field);
  // Starts at element 1, past the tag. The list form is accepted here whatever the record spec
  // says about it, and lengths in errors count only the elements after the tag.
  if (n->is_array()) return read_array_fields(n, spec, 1, read_field);
  return Err{n.invalid_type(tagged.expecting)};
}

}  // namespace gpuz::json
