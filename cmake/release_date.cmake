# The release's moment, for the dates the build writes (the manual page's, the AppStream file's
# release): SOURCE_DATE_EPOCH where a packager sets it, for a build that others can repeat byte for
# byte; else the last commit's when the tree is a checkout; else the moment of the configure step.
# MIVO_RELEASE_EPOCH holds it in seconds since 1970, MIVO_RELEASE_DATE as its day in UTC.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(MIVO_RELEASE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP MIVO_RELEASE_EPOCH "%s" UTC)
  find_program(MIVO_RELEASE_GIT git)
  if(MIVO_RELEASE_GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${MIVO_RELEASE_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE commit_epoch RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND commit_epoch MATCHES "^[0-9]+$")
      set(MIVO_RELEASE_EPOCH ${commit_epoch})
    endif()
  endif()
endif()
# string(TIMESTAMP) tells the moment SOURCE_DATE_EPOCH names, when it is set: set for this one reading.
set(mivo_epoch_before "$ENV{SOURCE_DATE_EPOCH}")
set(mivo_epoch_was_set OFF)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(mivo_epoch_was_set ON)
endif()
set(ENV{SOURCE_DATE_EPOCH} ${MIVO_RELEASE_EPOCH})
string(TIMESTAMP MIVO_RELEASE_DATE "%Y-%m-%d" UTC)
if(mivo_epoch_was_set)
  set(ENV{SOURCE_DATE_EPOCH} "${mivo_epoch_before}")
else()
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
