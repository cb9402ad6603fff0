# Defaults of the build banner settings, taken from the build itself.

# kwel_build_setting(<var> <value> <doc> <earlier default>)
# Puts value in the cache variable var unless someone else set it: a value
# given with -D or edited in the cache stays. _KWEL_AUTO_<var> remembers what
# a configure stored itself, so that a later configure follows the build. A
# build directory configured before that marker existed holds the earlier
# fixed default under this doc text, which counts as stored by a configure
# too (a -D value on a fresh directory has the command line's doc text).
function(kwel_build_setting var value doc earlier)
  set(auto _KWEL_AUTO_${var})
  set(stored_by_configure FALSE)
  if(NOT DEFINED CACHE{${var}})
    set(stored_by_configure TRUE)
  elseif(DEFINED CACHE{${auto}})
    if("$CACHE{${var}}" STREQUAL "$CACHE{${auto}}")
      set(stored_by_configure TRUE)
    endif()
  else()
    get_property(help CACHE ${var} PROPERTY HELPSTRING)
    if("$CACHE{${var}}" STREQUAL "${earlier}" AND help STREQUAL doc)
      set(stored_by_configure TRUE)
    endif()
  endif()
  if(stored_by_configure)
    set(${var} "${value}" CACHE STRING "${doc}" FORCE)
    set(${auto} "${value}" CACHE INTERNAL "")
  endif()
endfunction()

# Distribution name (the first word of NAME) and VERSION_ID of the build
# machine's os-release.
function(kwel_distribution name_var version_var)
  cmake_host_system_information(RESULT name QUERY DISTRIB_NAME)
  cmake_host_system_information(RESULT version QUERY DISTRIB_VERSION_ID)
  string(REGEX REPLACE " .*" "" name "${name}")
  set(${name_var} "${name}" PARENT_SCOPE)
  set(${version_var} "${version}" PARENT_SCOPE)
endfunction()

# The architecture the compiler builds for: the first field of its target
# triple.
function(kwel_target_arch out)
  set(triple "${CMAKE_CXX_COMPILER_TARGET}")
  if(triple STREQUAL "")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                    OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  string(REGEX REPLACE "-.*" "" arch "${triple}")
  if(arch STREQUAL "")
    set(arch "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(${out} "${arch}" PARENT_SCOPE)
endfunction()

# Build time in seconds since the epoch: SOURCE_DATE_EPOCH when set, else
# the date of the last commit, else now.
function(kwel_build_date out)
  set(date "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT date MATCHES "^[0-9]+$")
    find_package(Git QUIET)
    set(date "")
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                      OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT date MATCHES "^[0-9]+$")
      string(TIMESTAMP date "%s" UTC)
    endif()
  endif()
  set(${out} "${date}" PARENT_SCOPE)
endfunction()
