find_package(Git QUIET)
set(COMMIT "0000000000000000000000000000000000000000")
set(DIRTY "false")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify HEAD
    OUTPUT_VARIABLE _commit RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_commit}" _len)
    if(_len EQUAL 40)
      set(COMMIT "${_commit}")
    endif()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE _status RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND NOT _status STREQUAL "")
    set(DIRTY "true")
  endif()
endif()
set(KEY "${COMMIT}|${DIRTY}|${PROFILE}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} _old REGEX "^// key: ")
  if(_old STREQUAL "// key: ${KEY}")
    return()
  endif()
endif()
# One clock reading for both: the build id's stamp and "builtAt" name the same second.
string(TIMESTAMP BUILT_AT "%Y-%m-%dT%H:%M:%SZ" UTC)
string(REGEX REPLACE "[-T:Z]" "" STAMP "${BUILT_AT}")
if(PROFILE STREQUAL "release")
  set(PROFILE_ENUM Release)
else()
  set(PROFILE_ENUM Debug)
endif()
file(WRITE ${OUTPUT} "// key: ${KEY}
// Generated at build time; do not edit.
#include \"node/build_info.hpp\"
namespace gpuz::build {
const char* const kBuildId = \"${STAMP}-${COMMIT}\";
const char* const kBuiltAt = \"${BUILT_AT}\";
const char* const kCommit = \"${COMMIT}\";
const bool kDirty = ${DIRTY};
const BuildProfile kProfile = BuildProfile::${PROFILE_ENUM};
}
")
