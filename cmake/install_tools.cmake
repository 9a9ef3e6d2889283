# The programs the build runs to make a part of what `cmake --install` lays out: help2man for the
# manual page (app/CMakeLists.txt), rsvg-convert for the icon's fixed sizes (cmake/install.cmake).
# Each part has its switch, on by default, so that what is installed depends on the switches and not
# on what the build machine happens to have: with the switch on, a missing program stops the
# configuration, saying what to install or which switch leaves the part out; with it off, the
# configuration says what the install goes without.
#   mivo_install_tool(<variable> <program> SWITCH <option> PACKAGE <Debian package> MAKES <the part>)
function(mivo_install_tool variable program)
  cmake_parse_arguments(ARG "" "SWITCH;PACKAGE;MAKES" "" ${ARGN})
  if(NOT ${ARG_SWITCH})
    message(STATUS "${ARG_SWITCH} is OFF: the install holds no ${ARG_MAKES}")
    return()
  endif()
  find_program(${variable} ${program})
  if(NOT ${variable})
    message(FATAL_ERROR "${program} is not installed, and the build needs it for the ${ARG_MAKES}: install "
                        "${ARG_PACKAGE} (scripts/install-deps.sh does), or configure with -D${ARG_SWITCH}=OFF "
                        "to install no ${ARG_MAKES}")
  endif()
endfunction()
