# Makes the package's /etc/gravlin/config.toml from the repository's
# config.toml, so that the two never drift apart: the same keys, comments and
# examples, with the header and cache_dir of the packaged service.
#   cmake -DSOURCE=config.toml -DOUTPUT=... -DCONF_DIR=/etc/gravlin -DCACHE_DIR=/var/cache/gravlin
#         -P package_config.cmake
# Each replaced text must appear exactly once in SOURCE, or the build stops:
# an edit of config.toml that loses one is caught here, not in the package.
foreach(var SOURCE OUTPUT CONF_DIR CACHE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package_config.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${SOURCE}" text)

# replace_once(OLD NEW): OLD, which must occur exactly once, becomes NEW.
function(replace_once old new)
  string(FIND "${text}" "${old}" first)
  string(FIND "${text}" "${old}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "package_config.cmake: ${SOURCE} must contain exactly once:\n${old}")
  endif()
  string(REPLACE "${old}" "${new}" replaced "${text}")
  set(text "${replaced}" PARENT_SCOPE)
endfunction()

replace_once(
  "# gravlin configuration. Every key is required unless marked optional.\n# gravlin reads this file once, at start.\n"
  "# gravlin configuration of the packaged service (${CONF_DIR}/config.toml).\n# Every key is required unless marked optional. gravlin reads this file once,\n# at start: after a change, run `systemctl restart gravlin`.\n")
replace_once("\ncache_dir = \"cache\"\n" "\ncache_dir = \"${CACHE_DIR}\"\n")

# Written only when it changed, so that an unchanged file rebuilds nothing.
set(old_text "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old_text)
endif()
if(NOT old_text STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
