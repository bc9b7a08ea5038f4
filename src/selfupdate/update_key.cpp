// The release signing key of this build, given by the build as GPUZ_UPDATE_PUBKEY.
#include "selfupdate/update_key.hpp"

#include "selfupdate/minisign.hpp"
#include "selfupdate/release.hpp"

#ifndef GPUZ_UPDATE_PUBKEY
#define GPUZ_UPDATE_PUBKEY ""
#endif

namespace gpuz::selfupdate {

const char* const kBuiltInUpdateKey = GPUZ_UPDATE_PUBKEY;

std::string release_key_id_for_log() {
  auto key = update_public_key();
  if (!key) return "none";
  return minisign_key_id(*key).value_or("invalid");
}

}  // namespace gpuz::selfupdate
