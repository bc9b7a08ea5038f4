// What the start-up log says about the release key this build trusts.
#pragma once

#include <string>

namespace gpuz::selfupdate {

// The embedded release key's id as minisign shows it, "none" when the build
// embeds no key (no self-update), "invalid" when the embedded text is no key.
std::string release_key_id_for_log();

}  // namespace gpuz::selfupdate
