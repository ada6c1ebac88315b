# Writes the build's version source (src/version_info.cpp.in) to OUTPUT:
# VERSION, and the commit of SOURCE_DIR when SOURCE_DIR is the top of a git
# checkout (not merely a directory inside some other repository, as an
# unpacked release tarball may be). Run at every build with
#   cmake -DSOURCE_DIR=... -DVERSION=... -DTEMPLATE=... -DOUTPUT=... -P version.cmake
# configure_file rewrites OUTPUT only when its text changes, so an unchanged
# commit recompiles nothing.
foreach(var SOURCE_DIR VERSION TEMPLATE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "version.cmake: ${var} is not set")
  endif()
endforeach()

set(GRAVLIN_VERSION "${VERSION}")
set(GRAVLIN_COMMIT "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE top_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(top_rc EQUAL 0)
    file(REAL_PATH "${top}" top_real)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(top_real STREQUAL source_real)
      # The commit alone, never a tag's name; "-dirty" for local changes.
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12 --exclude=*
        OUTPUT_VARIABLE described RESULT_VARIABLE described_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(described_rc EQUAL 0 AND described MATCHES "^[0-9a-f]+(-dirty)?$")
        set(GRAVLIN_COMMIT "${described}")
      endif()
    endif()
  endif()
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
