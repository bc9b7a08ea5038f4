// What every controller session refreshes before it registers, so that what the
// registration announces and what the modules find is true for this session.
#pragma once

#include "base/runtime.hpp"
#include "module.hpp"
#include "workloads/docker_session.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// The preparation steps in their order. None of them can end the session: each
// failure is logged or leaves its part empty.
awaitable<SessionPreparation> prepare_session(const ModuleContext& ctx);

}  // namespace gpuz
