// The audit of the primary hub for model repositories the worker did not stage
// itself: those without an ownership marker, and private models whose identity no
// longer checks out. The controller deletes what it lists by path.
#pragma once

#include "base/json_record.hpp"
#include "base/task.hpp"
#include "module.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace gpuz::modules::staging {

// The directory's modification time (links followed) in Unix epoch milliseconds;
// 0 when it cannot be read or lies before 1970.
std::int64_t modified_epoch_millis(const std::filesystem::path& path);

// A "gpuz/" repository without a revision, or whose private metadata no longer
// matches its files.
bool is_broken_private_model(const std::filesystem::path& repo_dir, std::string_view repo_id);

// Blocking: {"models": [...], "totalGb"} of the hub, repositories in byte order of
// their names. An unreadable hub lists nothing.
json::Value audit_unowned_models(const std::filesystem::path& hub);

// "cmd:list_unowned_models".
awaitable<ModuleResult> list_unowned_models(const ModuleContext& ctx);

}  // namespace gpuz::modules::staging
