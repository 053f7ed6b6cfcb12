# Build stamps: the release version, the short git revision ("unknown" outside a checkout)
# and the build's date and time, written as day.month.year hour:minute:second.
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
string(TIMESTAMP AGENT_BUILD_DATE "%d.%m.%Y %H:%M:%S")
