# Writes the header that names the commit being built (cmake -P, run at every build):
#   cmake -DSOURCE=<source folder> -DOUT=<header> [-DBINARY=<build folder>] -P build_revision.cmake
# The commit comes from the source folder's own git checkout; a tree with changes (tracked files
# changed, or files git does not know and does not ignore) is marked as changed. Without a checkout
# of its own (a tarball), the commit is the one `git archive` wrote into cmake/revision.txt, and none
# when that file was not filled in. The header is rewritten only when its text changes, so an
# unchanged commit rebuilds nothing.
if(NOT SOURCE OR NOT OUT)
  message(FATAL_ERROR "build_revision.cmake needs -DSOURCE=<source folder> and -DOUT=<header>")
endif()
file(REAL_PATH "${SOURCE}" source)
set(revision "")
set(changed 0)

find_program(MIVO_GIT git)
set(own_checkout FALSE)
if(MIVO_GIT AND EXISTS "${source}/.git")
  # The checkout that holds the folder must be the folder itself, not one it was unpacked into.
  execute_process(COMMAND "${MIVO_GIT}" -C "${source}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
    if(top STREQUAL source)
      set(own_checkout TRUE)
    endif()
  endif()
endif()

if(own_checkout)
  execute_process(COMMAND "${MIVO_GIT}" -C "${source}" rev-parse --verify --quiet HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND head MATCHES "^[0-9a-f]+$")
    set(revision "${head}")
    # A build folder inside the tree that .gitignore does not name is no change to the sources.
    set(leave_out)
    if(BINARY)
      file(REAL_PATH "${BINARY}" binary)
      file(RELATIVE_PATH inside "${source}" "${binary}")
      if(NOT inside STREQUAL "" AND NOT inside MATCHES "^\\.\\./" AND NOT IS_ABSOLUTE "${inside}")
        set(leave_out "--" "." ":(exclude)${inside}")
      endif()
    endif()
    # --no-optional-locks: looking must not take the index lock from a person's own git command.
    execute_process(COMMAND "${MIVO_GIT}" --no-optional-locks -C "${source}" status --porcelain ${leave_out}
      OUTPUT_VARIABLE status RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR NOT status STREQUAL "")
      set(changed 1)
    endif()
  endif()
elseif(EXISTS "${source}/cmake/revision.txt")
  file(READ "${source}/cmake/revision.txt" archived)
  string(STRIP "${archived}" archived)
  if(archived MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+$")
    set(revision "${archived}")
  endif()
endif()

set(text "// Written at each build by cmake/build_revision.cmake: the commit being built.\n#pragma once\n#define MIVO_BUILD_REVISION \"${revision}\"\n#define MIVO_BUILD_TREE_CHANGED ${changed}\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
