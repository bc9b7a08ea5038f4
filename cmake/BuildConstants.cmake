# Build identity: the commit, the dirty flag, the profile and the UTC build time are
# written into one small generated source at build time. The file is rewritten only
# when the commit, the dirty flag or the profile change, so an unchanged tree does not
# relink everything on every build.
set(GPUZ_BUILD_CONSTANTS_CPP ${CMAKE_BINARY_DIR}/generated/build_constants.cpp)
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  set(GPUZ_BUILD_PROFILE release)
else()
  set(GPUZ_BUILD_PROFILE debug)
endif()
add_custom_target(gpuz_build_constants
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${GPUZ_BUILD_CONSTANTS_CPP}
    -DPROFILE=${GPUZ_BUILD_PROFILE}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildConstants.cmake
  BYPRODUCTS ${GPUZ_BUILD_CONSTANTS_CPP}
  COMMENT "Build identity"
  VERBATIM)
