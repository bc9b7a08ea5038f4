// The release signing key of this build, given by the build as GPUZ_UPDATE_PUBKEY.
#include "selfupdate/release.hpp"

#ifndef GPUZ_UPDATE_PUBKEY
#define GPUZ_UPDATE_PUBKEY ""
#endif

namespace gpuz::modules {

const char* const kBuiltInUpdateKey = GPUZ_UPDATE_PUBKEY;

}  // namespace gpuz::modules
