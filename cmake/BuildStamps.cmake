# Build stamps: the release version, the short git revision ("unknown" outside a checkout)
# and the date and time of the source built, in UTC, written as day.month.year
# hour:minute:second. That time is SOURCE_DATE_EPOCH when it is set (scripts/package.sh sets
# it to the commit's date, as reproducible Debian packages need), else the date of the commit
# checked out, else, outside a git checkout, the time of configuring. So configuring an
# unchanged tree again gives the same stamps, and the generated header that holds them
# (configure_file keeps a file whose content is unchanged) rebuilds nothing.
set(AGENT_VERSION "v1.0.0-beta.1")
execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE AGENT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR AGENT_COMMIT STREQUAL "")
  set(AGENT_COMMIT "unknown")
endif()

set(stamp_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(stamp_epoch STREQUAL "")
  execute_process(
    COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE stamp_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0)
    set(stamp_epoch "")
  endif()
endif()
# string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH when that is set.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${stamp_epoch}")
string(TIMESTAMP AGENT_BUILD_DATE "%d.%m.%Y %H:%M:%S" UTC)
if(saved_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_stamps.h.in ${CMAKE_BINARY_DIR}/generated/build_stamps.h @ONLY)
