#include "error/panic_hook.hpp"

#include "base/task.hpp"
#include "error/error_reports.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <mutex>

namespace gpuz {

namespace {

std::terminate_handler g_previous_terminate = nullptr;

// A fatal error outside any task (an exception escaping a plain thread, say) ends
// the process through std::terminate; it is recorded first, then the runtime's own
// handler prints it as usual.
[[noreturn]] void terminate_with_report() {
  std::string text = "panic";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
    }
  }
  record_panic_report(text);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

bool record_panic_report(std::string_view text, std::string_view file, unsigned line) {
  std::vector<std::string> frames;
  if (!file.empty()) frames.push_back(fmt::format("{}:{}", file, line));
  return record_error_report(ErrorReportKind::Unhandled, "panic", text.empty() ? std::string_view("panic") : text,
                             std::move(frames), std::nullopt);
}

void install_panic_hook_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Panic hooks run newest first and each hands on to the ones before it, so the
    // task panic log line still follows the report.
    add_panic_hook([](const PanicInfo& info) { record_panic_report(info.message); });
    g_previous_terminate = std::set_terminate(terminate_with_report);
  });
}

}  // namespace gpuz
