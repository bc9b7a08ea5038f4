/*
 * Parses PTX module text into entries made of guarded instructions and label positions, then
 * executes them on the calling thread. The constructor strips comments, reads the header and cuts
 * one entry after another from the front of the remaining text. A launch checks the arguments and
 * runs each thread to its `ret` with registers and predicates of its own, so threads share only
 * the memory they access. Opcodes are checked when they are reached, not when they are parsed, so
 * an unknown one behind an untaken branch raises no error.
 */
#include "support/gpu/ptx_interpreter.hpp"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <regex>

namespace gpuz::test {

namespace {

std::string strip_comments(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
      // The newline that ended the comment is put back, so the text on both sides stays separated.
      out += '\n';
    } else if (text.substr(i, 2) == "/*") {
      std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) throw PtxError("unterminated comment");
      // Stops on the closing slash; the loop's increment then steps past it.
      i = end + 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Splits at every comma and trims the pieces. An empty last piece is dropped, so "" gives no
// operands and an entry with "()" has no parameters, while an empty piece in the middle is kept.
std::vector<std::string> split_operands(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Gives the size in bytes, and doubles as the check that a parameter type is supported.
int width_of(const std::string& type) {
  if (type == "u32" || type == "s32" || type == "b32" || type == "f32") return 4;
  if (type == "u64" || type == "s64" || type == "b64") return 8;
  throw PtxError("unsupported type ." + type);
}

// The registers and predicates of one thread.
struct Thread {
  // Every register is held as 64 bits, whatever its declared type; 32-bit results are stored with
  // the upper half zero.
  std::map<std::string, std::uint64_t> regs;
  std::map<std::string, bool> preds;
  std::uint32_t ctaid, ntid, tid, nctaid;
};

// Floats live in registers as their bit pattern, so these two convert by reinterpreting the low 32
// bits, not by value.
float as_float(std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); }
std::uint64_t from_float(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

PtxProgram::PtxProgram(std::string_view raw) {
  std::string text = strip_comments(raw);
  std::smatch m;
  static const std::regex header(R"(^\s*\.version\s+(\S+)\s+\.target\s+(\S+)\s+\.address_size\s+(\S+)\s)");
  if (!std::regex_search(text, m, header)) throw PtxError("missing .version/.target/.address_size header");
  version_ = m[1];
  target_ = m[2];
  address_size_ = m[3];
  std::string rest = m.suffix();

  static const std::regex entry(R"(^\s*\.visible\s+\.entry\s+([A-Za-z_$][\w$]*)\s*\(([^)]*)\)\s*\{)");
  while (!trim(rest).empty()) {
    if (!std::regex_search(rest, m, entry)) throw PtxError("expected a visible entry at: " + trim(rest).substr(0, 40));
    std::string name = m[1];
    Entry e;
    static const std::regex param(R"(^\s*\.param\s+\.(\w+)\s+([A-Za-z_$][\w$]*)\s*$)");
    for (const auto& p : split_operands(m[2])) {
      std::smatch pm;
      if (!std::regex_match(p, pm, param)) throw PtxError("unsupported parameter: " + p);
      // Called only for its exception on an unsupported type.
      width_of(pm[1]);
      e.params.emplace_back(pm[1], pm[2]);
    }
    // The match results point into `rest`, so the name and the parameters must be copied out
    // before this assignment replaces the string.
    rest = m.suffix();
    // The body ends at the first closing brace, so nested blocks are not supported.
    std::size_t close = rest.find('}');
    if (close == std::string::npos) throw PtxError("unterminated body of " + name);
    std::string body = rest.substr(0, close);
    rest = rest.substr(close + 1);

    std::size_t i = 0;
    while (i < body.size()) {
      while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
      if (i >= body.size()) break;
      std::size_t semi = body.find(';', i);
      std::size_t colon = body.find(':', i);
      // A colon that comes before the next semicolon may end a label. The text before it must be a
      // single word; otherwise it is read as part of a statement.
      if (colon != std::string::npos && (semi == std::string::npos || colon < semi)) {
        std::string label = trim(body.substr(i, colon - i));
        if (label.find_first_of(" \t\n") == std::string::npos) {
          // A label stores the index of the instruction that follows it: after two parsed
          // instructions it maps to 2. A label at the very end maps to the body size, and jumping
          // there ends in the missing `ret` error.
          e.labels[label] = e.body.size();
          i = colon + 1;
          continue;
        }
      }
      if (semi == std::string::npos) throw PtxError("missing ';' in " + name);
      std::string stmt = trim(body.substr(i, semi - i));
      i = semi + 1;
      // Declarations are skipped because registers come into being at their first write.
      if (stmt.starts_with(".reg")) continue;
      Instruction ins;
      if (stmt.starts_with("@")) {
        std::size_t sp = stmt.find_first_of(" \t");
        // Drops the "@" but keeps a "!", so "@!%p1 bra L" gives the guard "!%p1" and leaves "bra
        // L" to be parsed.
        ins.guard = stmt.substr(1, sp - 1);
        stmt = trim(stmt.substr(sp));
      }
      std::size_t sp = stmt.find_first_of(" \t");
      ins.opcode = stmt.substr(0, sp);
      if (sp != std::string::npos) ins.operands = split_operands(stmt.substr(sp));
      e.body.push_back(std::move(ins));
    }
    // Keeps the text order, which the map loses by sorting on names.
    order_.push_back(name);
    entries_[name] = std::move(e);
  }
}

std::vector<std::string> PtxProgram::entries() const { return order_; }

// An unknown entry throws std::out_of_range from `at`, not PtxError.
std::vector<std::string> PtxProgram::parameter_types(const std::string& entry) const {
  std::vector<std::string> out;
  for (const auto& [type, name] : entries_.at(entry).params) out.push_back(type);
  return out;
}

void PtxProgram::launch(const std::string& entry, std::uint32_t grid_x, std::uint32_t block_x,
                        const std::vector<std::uint64_t>& args, const std::vector<Range>& memory) const {
  auto it = entries_.find(entry);
  if (it == entries_.end()) throw PtxError("no entry " + entry);
  if (args.size() != it->second.params.size()) throw PtxError("wrong argument count for " + entry);
  // Blocks run in order, and the threads of a block run in order within it, so a thread sees all
  // the memory writes of those before it.
  for (std::uint32_t b = 0; b < grid_x; ++b) {
    for (std::uint32_t t = 0; t < block_x; ++t) run_thread(it->second, b, block_x, t, grid_x, args, memory);
  }
}

void PtxProgram::run_thread(const Entry& e, std::uint32_t ctaid, std::uint32_t ntid, std::uint32_t tid,
                            std::uint32_t nctaid, const std::vector<std::uint64_t>& args,
                            const std::vector<Range>& memory) const {
  Thread th{{}, {}, ctaid, ntid, tid, nctaid};

  // Turns an operand into its 64-bit value. The special registers are matched first because they
  // also start with "%". The "0f" and "0x" forms must come before the decimal case, where the
  // parse would stop at the letter and return 0. "0f3F800000" gives the bits of 1.0f, and "-1"
  // gives 64 one bits, which narrower instructions cut down.
  auto value = [&](const std::string& op) -> std::uint64_t {
    if (op == "%ctaid.x") return th.ctaid;
    if (op == "%ntid.x") return th.ntid;
    if (op == "%tid.x") return th.tid;
    if (op == "%nctaid.x") return th.nctaid;
    if (op.starts_with("%")) {
      auto r = th.regs.find(op);
      if (r == th.regs.end()) throw PtxError("register read before written: " + op);
      return r->second;
    }
    if (op.starts_with("0f") && op.size() == 10) return std::stoull(op.substr(2), nullptr, 16);
    if (op.starts_with("0x")) return std::stoull(op.substr(2), nullptr, 16);
    if (!op.empty() && (std::isdigit(static_cast<unsigned char>(op[0])) || op[0] == '-')) {
      return static_cast<std::uint64_t>(std::stoll(op));
    }
    throw PtxError("unsupported operand: " + op);
  };
  auto address = [&](const std::string& op, std::uint64_t bytes) -> void* {
    if (op.size() < 3 || op.front() != '[' || op.back() != ']') throw PtxError("unsupported address: " + op);
    std::uint64_t a = value(op.substr(1, op.size() - 2));
    for (const auto& r : memory) {
      // Compares offsets instead of adding to the address, so a huge address cannot wrap around.
      // With a range of 16 bytes at 1000, a 4-byte access at 1012 fits exactly, while one at 1014
      // has only 2 bytes left and is refused.
      if (a >= r.start && a - r.start <= r.bytes && bytes <= r.bytes - (a - r.start)) {
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a));
      }
    }
    throw PtxError("global access outside the buffers at " + std::to_string(a));
  };
  auto set = [&](const std::string& d, std::uint64_t v, int width) {
    if (!d.starts_with("%")) throw PtxError("unsupported destination: " + d);
    // Width 4 keeps the low half, which makes 32-bit arithmetic wrap: 0xFFFFFFFF plus 1 is stored
    // as 0.
    th.regs[d] = width == 4 ? static_cast<std::uint32_t>(v) : v;
  };
  auto need = [](const Instruction& ins, std::size_t n) {
    if (ins.operands.size() != n) throw PtxError("wrong operand count: " + ins.opcode);
  };

  for (std::size_t pc = 0; pc < e.body.size();) {
    // The counter moves on before execution, so a skipped instruction simply continues and a taken
    // branch overwrites it.
    const Instruction& ins = e.body[pc++];
    if (!ins.guard.empty()) {
      bool negate = ins.guard.starts_with("!");
      std::string p = negate ? ins.guard.substr(1) : ins.guard;
      auto found = th.preds.find(p);
      if (found == th.preds.end()) throw PtxError("predicate read before written: " + p);
      // Skips when the predicate equals the negation flag: "%p1" skips on false, "!%p1" skips on
      // true.
      if (found->second == negate) continue;
    }
    const std::string& op = ins.opcode;
    const auto& o = ins.operands;
    if (op == "ret") return;
    if (op == "bra" || op == "bra.uni") {
      need(ins, 1);
      auto l = e.labels.find(o[0]);
      if (l == e.labels.end()) throw PtxError("unknown label " + o[0]);
      pc = l->second;
      continue;
    }
    if (op == "ld.param.u64" || op == "ld.param.u32") {
      need(ins, 2);
      // Strips the brackets, so "[name]" can be matched against the declared parameters.
      std::string name = o[1].substr(1, o[1].size() - 2);
      std::size_t k = 0;
      while (k < e.params.size() && e.params[k].second != name) ++k;
      if (k == e.params.size()) throw PtxError("unknown parameter " + name);
      int w = op.ends_with("u64") ? 8 : 4;
      // Only the size has to agree, so an f32 parameter may be read with the u32 form.
      if (width_of(e.params[k].first) != w) throw PtxError("parameter " + name + " read with the wrong width");
      set(o[0], args[k], w);
    } else if (op == "cvta.to.global.u64" || op == "mov.u64" || op == "mov.b64") {
      // The conversion to a global address is a plain copy, because global addresses here are
      // addresses of this process.
      need(ins, 2);
      set(o[0], value(o[1]), 8);
    } else if (op == "mov.u32" || op == "mov.b32" || op == "mov.f32") {
      need(ins, 2);
      set(o[0], value(o[1]), 4);
    } else if (op == "mul.wide.u32") {
      // Both factors are cut to 32 bits and the product keeps 64, so 0x10000 times 0x10000 gives
      // 0x100000000 instead of 0.
      need(ins, 3);
      set(o[0], std::uint64_t{static_cast<std::uint32_t>(value(o[1]))} * static_cast<std::uint32_t>(value(o[2])), 8);
    } else if (op == "cvt.u64.u32") {
      need(ins, 2);
      set(o[0], static_cast<std::uint32_t>(value(o[1])), 8);
    } else if (op == "cvt.u32.u64") {
      need(ins, 2);
      set(o[0], static_cast<std::uint32_t>(value(o[1])), 4);
    } else if (op == "cvt.rn.f32.u32") {
      need(ins, 2);
      set(o[0], from_float(static_cast<float>(static_cast<std::uint32_t>(value(o[1])))), 4);
    } else if (op == "add.s64" || op == "add.u64") {
      need(ins, 3);
      set(o[0], value(o[1]) + value(o[2]), 8);
    } else if (op == "add.s32" || op == "add.u32") {
      need(ins, 3);
      set(o[0], value(o[1]) + value(o[2]), 4);
    } else if (op == "shr.u64" || op == "shl.b64") {
      need(ins, 3);
      // Counts of 64 or more give 0 explicitly, since C++ leaves such shifts undefined.
      std::uint64_t a = value(o[1]), n = static_cast<std::uint32_t>(value(o[2]));
      set(o[0], n >= 64 ? 0 : (op == "shr.u64" ? a >> n : a << n), 8);
    } else if (op == "mul.lo.u32" || op == "mul.lo.s32") {
      need(ins, 3);
      set(o[0], static_cast<std::uint32_t>(value(o[1])) * static_cast<std::uint32_t>(value(o[2])), 4);
    } else if (op == "mad.lo.s32" || op == "mad.lo.u32") {
      need(ins, 4);
      set(o[0],
          static_cast<std::uint32_t>(value(o[1])) * static_cast<std::uint32_t>(value(o[2])) +
              static_cast<std::uint32_t>(value(o[3])),
          4);
    } else if (op == "xor.b32") {
      need(ins, 3);
      set(o[0], value(o[1]) ^ value(o[2]), 4);
    } else if (op.starts_with("setp.")) {
      need(ins, 3);
      static const std::regex form(R"(setp\.(eq|ne|lt|le|gt|ge)\.(u32|u64))");
      std::smatch m;
      if (!std::regex_match(op, m, form)) throw PtxError("unsupported instruction " + op);
      std::uint64_t a = value(o[1]), b = value(o[2]);
      // The cut matters for negative immediates: -1 arrives as 64 one bits and must equal a
      // register holding 0xFFFFFFFF.
      if (m[2] == "u32") a = static_cast<std::uint32_t>(a), b = static_cast<std::uint32_t>(b);
      std::string c = m[1];
      bool r = c == "eq" ? a == b : c == "ne" ? a != b : c == "lt" ? a < b : c == "le" ? a <= b : c == "gt" ? a > b
                                                                                                    : a >= b;
      if (!o[0].starts_with("%p")) throw PtxError("unsupported predicate " + o[0]);
      th.preds[o[0]] = r;
    } else if (op == "st.global.u32" || op == "st.global.f32") {
      need(ins, 2);
      auto v = static_cast<std::uint32_t>(value(o[1]));
      // Copying bytes avoids any alignment demand on the buffer address.
      std::memcpy(address(o[0], 4), &v, 4);
    } else if (op == "ld.global.u32") {
      need(ins, 2);
      std::uint32_t v = 0;
      std::memcpy(&v, address(o[1], 4), 4);
      set(o[0], v, 4);
    } else if (op == "red.global.add.u64") {
      // A plain read, add and write is enough for this atomic operation, because no two threads of
      // a launch run at once.
      need(ins, 2);
      std::uint64_t v = 0;
      void* p = address(o[0], 8);
      std::memcpy(&v, p, 8);
      v += value(o[1]);
      std::memcpy(p, &v, 8);
    } else if (op == "add.rn.f32") {
      need(ins, 3);
      set(o[0], from_float(as_float(value(o[1])) + as_float(value(o[2]))), 4);
    } else if (op == "mul.rn.f32") {
      need(ins, 3);
      set(o[0], from_float(as_float(value(o[1])) * as_float(value(o[2]))), 4);
    } else if (op == "fma.rn.f32") {
      // std::fma rounds once, after the addition; a separate multiply and add could differ in the
      // last bit.
      need(ins, 4);
      set(o[0], from_float(std::fma(as_float(value(o[1])), as_float(value(o[2])), as_float(value(o[3])))), 4);
    } else {
      throw PtxError("unsupported instruction " + op);
    }
  }
  // Reached when the last instruction falls through, for example when a guarded `ret` was skipped.
  throw PtxError("entry ran past its end without ret");
}

}  // namespace gpuz::test
