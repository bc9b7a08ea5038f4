# The release key a build embeds must be the key line of a minisign public key: 56
# standard base64 characters that decode to 42 bytes, beginning with the algorithm tag
# "Ed" ("ED" is accepted too), so its text starts "RWQ".."RWT" or "RUQ".."RUT". A key
# that is anything else (the whole ".pub" file with its comment line, a line cut
# short, a secret key) would build a daemon that trusts no release and says so only
# at run time; it is refused here, when the build is configured.

# Sets OUT to the empty text when KEY (surrounding white space ignored) is such a key
# line, else to the reason it is not one.
function(gpuz_release_key_problem key out)
  string(STRIP "${key}" key)
  string(LENGTH "${key}" length)
  if(key MATCHES "\n")
    set(problem "it holds more than one line (give only the key line of the .pub file, not its comment)")
  elseif(NOT length EQUAL 56)
    set(problem "it has ${length} characters, not 56")
  elseif(NOT key MATCHES "^[A-Za-z0-9+/]+$")
    set(problem "it holds characters outside the base64 alphabet")
  elseif(NOT key MATCHES "^R[WU][QRST]")
    set(problem "it is not an Ed25519 minisign public key (such keys begin with RW)")
  else()
    set(problem "")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Stops the configuration when KEY is not empty and not a minisign key line, naming
# the setting SOURCE that gave it and the form expected.
function(gpuz_check_release_key source key)
  if("${key}" STREQUAL "")
    return()
  endif()
  gpuz_release_key_problem("${key}" problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR
      "${source} is not a minisign public key: ${problem}. Expected the public key line "
      "of the minisign key that signs releases (the second line of its .pub file): 56 "
      "base64 characters, such as RWQ...")
  endif()
endfunction()
