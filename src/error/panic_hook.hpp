// The crash handler installed at start-up: every panic (an exception that escapes a
// task, or a fatal error that ends a thread) becomes an "unhandled" error report
// before the handler installed before it runs, so the usual output still appears.
#pragma once

#include <string_view>

namespace gpuz {

// Records the "unhandled" report of one panic: message "panic", detail the panic's
// own text ("panic" when it has none), one frame "{file}:{line}" when the location
// is known (an empty `file` means it is not).
bool record_panic_report(std::string_view text, std::string_view file = {}, unsigned line = 0);

// Installs the handler the first time it is called in the process; later calls do
// nothing.
void install_panic_hook_once();

}  // namespace gpuz
