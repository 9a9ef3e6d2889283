# oneDNN, the speech scan's inference engine (capture/scan/engine): its library and headers, checked
# against the version its headers give, as the imported target oneDNN::dnnl.
#   find_package(oneDNN <version> REQUIRED)
# Sets oneDNN_FOUND and oneDNN_VERSION; oneDNN_INCLUDE_DIR and oneDNN_LIBRARY are cache entries a
# packager may point elsewhere. (oneDNN's own package config is not used: Debian's asks for OpenCL's
# headers, which the CPU engine does not use and libdnnl-dev does not bring.)
find_path(oneDNN_INCLUDE_DIR oneapi/dnnl/dnnl.hpp)
find_library(oneDNN_LIBRARY NAMES dnnl)
mark_as_advanced(oneDNN_INCLUDE_DIR oneDNN_LIBRARY)

set(oneDNN_VERSION "")
set(_onednn_version_header ${oneDNN_INCLUDE_DIR}/oneapi/dnnl/dnnl_version.h)
if(oneDNN_INCLUDE_DIR AND EXISTS ${_onednn_version_header})
  file(STRINGS ${_onednn_version_header} _onednn_lines REGEX "^#define DNNL_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
  set(_onednn_parts)
  foreach(_part MAJOR MINOR PATCH)
    set(_onednn_number "")
    foreach(_line IN LISTS _onednn_lines)
      if(_line MATCHES "^#define DNNL_VERSION_${_part} +([0-9]+)")
        set(_onednn_number ${CMAKE_MATCH_1})
      endif()
    endforeach()
    list(APPEND _onednn_parts ${_onednn_number})
  endforeach()
  list(LENGTH _onednn_parts _onednn_count)
  if(_onednn_count EQUAL 3)
    list(JOIN _onednn_parts "." oneDNN_VERSION)
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(oneDNN
  REQUIRED_VARS oneDNN_LIBRARY oneDNN_INCLUDE_DIR oneDNN_VERSION
  VERSION_VAR oneDNN_VERSION
  REASON_FAILURE_MESSAGE "install Debian's libdnnl-dev (scripts/install-deps.sh), or set oneDNN_INCLUDE_DIR and oneDNN_LIBRARY")
if(oneDNN_FOUND AND NOT TARGET oneDNN::dnnl)
  add_library(oneDNN::dnnl UNKNOWN IMPORTED)
  set_target_properties(oneDNN::dnnl PROPERTIES
    IMPORTED_LOCATION ${oneDNN_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${oneDNN_INCLUDE_DIR})
endif()
