# Writes the header that names the revision the service is built from, and rewrites it only when that changes, so
# that a build without a new commit compiles nothing again. Run by the build (cmake -P) with SOURCE (the source
# tree), OUT (the header) and REVISION (the configured revision; empty: git's, or "unknown" without git or history,
# as in a source package).
if(REVISION STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR REVISION STREQUAL "")
    set(REVISION "unknown")
  endif()
endif()
string(REGEX REPLACE "[^0-9A-Za-z._+-]" "_" REVISION "${REVISION}")
set(text "// Made by the build (cmake/build_revision.cmake): the revision the service is built from.\n#pragma once\n#define SELATAN_REVISION \"${REVISION}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
