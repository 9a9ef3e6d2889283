# The build label's commit. The header generated/build_revision.hpp is looked at on every build
# (cmake/build_revision.cmake asks git) and rewritten only when the commit or the tree's state
# changed, so a new commit recompiles the one file that includes it and links the program again,
# and an unchanged tree rebuilds nothing.
set(MIVO_REVISION_DIR ${PROJECT_BINARY_DIR}/generated)
set(MIVO_REVISION_HEADER ${MIVO_REVISION_DIR}/build_revision.hpp)
add_custom_target(mivo_build_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${PROJECT_BINARY_DIR} -DOUT=${MIVO_REVISION_HEADER}
          -P ${CMAKE_CURRENT_LIST_DIR}/build_revision.cmake
  BYPRODUCTS ${MIVO_REVISION_HEADER}
  VERBATIM)

# mivo_uses_build_revision(<target>): the target's sources may include "build_revision.hpp".
function(mivo_uses_build_revision target)
  add_dependencies(${target} mivo_build_revision)
  target_include_directories(${target} PRIVATE ${MIVO_REVISION_DIR})
endfunction()
