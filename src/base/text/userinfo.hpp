// Addresses shown in log lines and messages without their user information.
#pragma once

#include <string>
#include <string_view>

namespace gpuz {

// The address as given, with the user information of its authority replaced by
// "***": "wss://user:secret@host:8443/x" gives "wss://***@host:8443/x",
// "user@host:8443" gives "***@host:8443". The authority begins after "://" (at the
// start without a scheme) and ends at the first "/", "?" or "#"; everything up to its
// last "@" is user information. Every line that shows an address an operator gave
// goes through this, so that a password written into an address never reaches a
// log, while the line still shows that the address carried one.
std::string hide_userinfo(std::string_view address);

}  // namespace gpuz
