// A small interpreter of the PTX instructions our GPU test kernels use, the only way
// to execute the shipped kernel text on a machine without a GPU. It runs the
// threads of a launch one after another and refuses any instruction, operand form
// or memory access it does not know, so a kernel that strays beyond what it was
// checked with fails loudly here instead of passing by accident.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::test {

struct PtxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PtxProgram {
 public:
  // Parses the module text; throws PtxError on what it cannot read.
  explicit PtxProgram(std::string_view text);

  // The header directives as written ("7.0", "sm_52", "64").
  const std::string& version() const { return version_; }
  const std::string& target() const { return target_; }
  const std::string& address_size() const { return address_size_; }

  // The visible entries in text order, and one entry's parameter types ("u64", ...).
  std::vector<std::string> entries() const;
  std::vector<std::string> parameter_types(const std::string& entry) const;

  // Runs `entry` over grid_x blocks of block_x threads with the argument values in
  // parameter order. Global memory is this process's memory, limited to the given
  // [start, start + bytes) ranges; any other access throws.
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t bytes = 0;
  };
  void launch(const std::string& entry, std::uint32_t grid_x, std::uint32_t block_x,
              const std::vector<std::uint64_t>& args, const std::vector<Range>& memory) const;

 private:
  struct Instruction {
    std::string guard;  // "" or "%p1" or "!%p1"
    std::string opcode;
    std::vector<std::string> operands;
  };
  struct Entry {
    std::vector<std::pair<std::string, std::string>> params;  // (type, name)
    std::vector<Instruction> body;
    std::map<std::string, std::size_t> labels;
  };
  void run_thread(const Entry& e, std::uint32_t ctaid, std::uint32_t ntid, std::uint32_t tid, std::uint32_t nctaid,
                  const std::vector<std::uint64_t>& args, const std::vector<Range>& memory) const;

  std::string version_, target_, address_size_;
  std::vector<std::string> order_;
  std::map<std::string, Entry> entries_;
};

}  // namespace gpuz::test
