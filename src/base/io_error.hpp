// An I/O failure as the file-backed records report it: either the system's own
// error, or a refusal of the data or the input with a text of its own.
#pragma once

#include <string>
#include <system_error>

namespace gpuz {

struct IoError {
  enum class Kind { Os, InvalidData, InvalidInput };

  Kind kind = Kind::Os;
  std::error_code os;  // set for Kind::Os
  std::string text;    // what the operator reads

  static IoError from_os(std::error_code ec) { return IoError{Kind::Os, ec, ec.message()}; }
  static IoError invalid_data(std::string text) { return IoError{Kind::InvalidData, {}, std::move(text)}; }
  static IoError invalid_input(std::string text) { return IoError{Kind::InvalidInput, {}, std::move(text)}; }

  const std::string& message() const { return text; }
  bool is_not_found() const { return kind == Kind::Os && os == std::errc::no_such_file_or_directory; }
  bool is_already_exists() const { return kind == Kind::Os && os == std::errc::file_exists; }
};

// The operating system's text for an errno value.
inline std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// The error of any failure as an invalid-data I/O error carrying its text.
inline IoError invalid_data_error(std::string text) { return IoError::invalid_data(std::move(text)); }

}  // namespace gpuz
