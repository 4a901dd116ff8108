# Writes the build identity source (OUTPUT) from the checkout at SOURCE_DIR: its
# commit, with "-dirty" when tracked files differ from it; a tree that is no git
# checkout of its own (a source tarball) says so. Run at every build; the file is
# rewritten only when the identity changed, so nothing relinks otherwise.
set(identity "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE top_rc ERROR_QUIET)
  if(top_rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(top_rc EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE commit_rc ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE status_rc ERROR_QUIET)
    if(commit_rc EQUAL 0 AND status_rc EQUAL 0)
      set(identity "${commit}")
      if(NOT changes STREQUAL "")
        string(APPEND identity "-dirty")
      endif()
    endif()
  endif()
endif()
if(identity STREQUAL "")
  set(identity "source tarball (no git checkout)")
endif()
set(text "// Generated at build time by cmake/build_identity.cmake.\n#include \"runtime/psx/platform/build_identity.h\"\n\nnamespace psx::platform {\n\nstd::string_view buildIdentity() { return \"${identity}\"; }\n\n}  // namespace psx::platform\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
