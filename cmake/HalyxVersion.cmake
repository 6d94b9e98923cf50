# Records the build's version metadata in a generated header at configure time. Outside a git
# checkout the commit keys stay empty and the version command leaves them out.
find_package(Git QUIET)
set(HALYX_VCS_COMMIT "")
set(HALYX_VCS_TIME "")
set(HALYX_VCS_MODIFIED "")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE HALYX_VCS_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rev_rc)
  if(rev_rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -c log.showSignature=false show -s --format=%cd
        --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE HALYX_VCS_TIME
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_status ERROR_QUIET)
    if(git_status STREQUAL "")
      set(HALYX_VCS_MODIFIED "false")
    else()
      set(HALYX_VCS_MODIFIED "true")
    endif()
  else()
    set(HALYX_VCS_COMMIT "")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/src/base/build_info.h.in ${PROJECT_BINARY_DIR}/generated/base/build_info.h @ONLY)
