// Records made only of required text fields, as the controller sends them and as
// "identity.json" holds them: a JSON object (unknown keys ignored, a key given twice
// refused) or a JSON array of the values in field order.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// The field values in `fields` order, or the decoder's message, e.g. "missing
// field `role`", "duplicate field `role`", "invalid type: integer `5`, expected a
// string", "invalid type: sequence, expected struct IdentityMeta".
Result<std::vector<std::string>, std::string> decode_text_record(std::string_view json, std::string_view struct_name,
                                                                 const std::vector<std::string_view>& fields);

}  // namespace gpuz
