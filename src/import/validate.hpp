// The checks of a model-import request against the probe reply the controller
// echoes back: the request must name the folder that was probed, the echoed plan
// must hold together, the selected units must exist and allow the chosen mode, and
// a private model's slug and root hash must be well formed. They look only at the
// request; the folder itself is probed again before anything is done to it. Each
// check gives its first failure only.
#pragma once

#include "base/result.hpp"
#include "import/records.hpp"
#include "module.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::import {

inline constexpr std::size_t kMaxOperationIdBytes = 128;
inline constexpr std::size_t kMaxImportUnits = 2048;

using Check = Result<void, ModuleError>;

// 64 characters, each 0-9 or a-f.
bool is_lowercase_sha256(std::string_view s);
// 40 or 64 hexadecimal digits of either case.
bool is_revision_text(std::string_view s);

// At most 128 bytes and not blank: "operationId must contain 1 to 128 characters".
Check validate_operation_id(std::string_view id);
// Non-blank, absolute, no ".." component; nothing else is checked or changed.
Check validate_source_path(std::string_view path);
Check validate_expected_plan(const ProbeModelFolderResponse& expected);
// `mode` is the import's mode; none for a deletion.
Check validate_unit_selection(const ProbeModelFolderResponse& expected, const std::vector<std::string>& selected,
                              std::optional<ImportMode> mode);
// The private-model slug and root hash of a raw import; neither for a hub import.
Check validate_slug_and_root(const ImportModelFolderPayload& payload);

// Every check of the import command, in order.
Check validate_import_request(const ImportModelFolderPayload& payload);
// Every check of the deletion command, in order.
Check validate_delete_request(const DeleteModelFolderUnitsPayload& payload);

}  // namespace gpuz::import
