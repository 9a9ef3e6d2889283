# The program's version as a header (generated/version/mivo_version.hpp), from project(VERSION):
# the one place the version is written.
set(MIVO_VERSION_DIR ${PROJECT_BINARY_DIR}/generated/version)
configure_file(${CMAKE_CURRENT_LIST_DIR}/mivo_version.hpp.in ${MIVO_VERSION_DIR}/mivo_version.hpp @ONLY)
