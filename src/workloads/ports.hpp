// Whether a host port is free for a workload to publish on.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <string>

namespace gpuz {

// Opens a listening TCP socket on 0.0.0.0 at the port (address reuse, backlog 128)
// and closes it at once; the system error text when that fails.
Result<void, std::string> probe_free_tcp_port(std::uint16_t port);

}  // namespace gpuz
