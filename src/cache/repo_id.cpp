/*
 * Turns hub directory names into repository ids, and separately checks ids that come from outside.
 * read_repo_id parses a JSON string and passes it through repo_id_problem, reporting a refusal as
 * a read error at that node.
 */
#include "cache/repo_id.hpp"

namespace gpuz::cache {

std::optional<std::string> repo_id_from_hub_dir(std::string_view name) {
  constexpr std::string_view kPrefix = "models--";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty()) return std::nullopt;
  std::string id;
  id.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    // With "a---b" the first pair becomes "/" and the leftover dash is copied, giving "a/-b".
    if (rest.compare(i, 2, "--") == 0) {
      id.push_back('/');
      i += 2;
    } else {
      id.push_back(rest[i++]);
    }
  }
  return id;
}

std::optional<std::string> repo_id_problem(std::string_view id, bool blank_ok) {
  bool blank = true;
  for (const char ch : id) {
    // Where char is signed, bytes above 127 would be negative and be taken for control characters
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return std::string("a repository id must not contain a NUL character");
    if (c < 0x20 || c == 0x7f) return std::string("a repository id must not contain control characters");
    if (c != ' ') blank = false;
  }
  if (blank && !blank_ok) return std::string("a repository id must not be blank");
  return std::nullopt;
}

json::ReadResult<std::string> read_repo_id(const json::Node& n) {
  auto text = json::read_string(n);
  if (!text) return text;
  if (auto problem = repo_id_problem(*text)) return Err{n.error_at_end(fmt::format("invalid value: {}", *problem))};
  return text;
}

}  // namespace gpuz::cache
