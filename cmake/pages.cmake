# The pages (ui/, TypeScript and Vite), built into this build folder's pages/ (pages/dist and
# pages/dist-global) for the program to compile in; nothing is written under ui/. A packager whose
# build may not run npm gives pages built beforehand instead (MIVO_PREBUILT_PAGES, below). A plain
# `cmake --build` builds them when a file under ui/ changed since this build folder last asked,
# through ui/scripts/build_if_changed.sh, which takes the packages that scripts/install-deps.sh
# installed (or installs them from npm's cache, never from the network) and leaves the pages as they
# are when `npm test` has built them from the same files already. What they are embedded into waits
# for the target mivo_pages and depends on the files in MIVO_PAGES_OUTPUTS, which change only when
# they are built.
set(MIVO_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(MIVO_PREBUILT_PAGES "" CACHE PATH
    "A folder of pages built beforehand (its dist/ and dist-global/, as ui/scripts/build_if_changed.sh makes them), taken as they are: the build runs no npm")
if(MIVO_PREBUILT_PAGES)
  get_filename_component(MIVO_PAGES_DIR "${MIVO_PREBUILT_PAGES}" ABSOLUTE BASE_DIR "${PROJECT_BINARY_DIR}")
else()
  set(MIVO_PAGES_DIR ${PROJECT_BINARY_DIR}/pages)
endif()
set(MIVO_PAGES_OUTPUTS)
foreach(page index pill card helper)
  list(APPEND MIVO_PAGES_OUTPUTS ${MIVO_PAGES_DIR}/dist/${page}.html)
endforeach()
foreach(script shell dialog opener updater window_state)
  list(APPEND MIVO_PAGES_OUTPUTS ${MIVO_PAGES_DIR}/dist-global/${script}.js)
endforeach()

if(MIVO_PREBUILT_PAGES)
  set(missing)
  foreach(file ${MIVO_PAGES_OUTPUTS})
    if(NOT EXISTS ${file})
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "MIVO_PREBUILT_PAGES names ${MIVO_PAGES_DIR}, which lacks ${missing}: build the pages "
                        "there first (bash ui/scripts/build_if_changed.sh ${MIVO_PAGES_DIR}, with their packages "
                        "installed), or leave MIVO_PREBUILT_PAGES empty for the build to make them")
  endif()
  message(STATUS "The pages are taken as built in ${MIVO_PAGES_DIR} (MIVO_PREBUILT_PAGES): the build runs no npm")
  # What they are embedded into depends on the files themselves: pages built there again are
  # embedded again.
  add_custom_target(mivo_pages)
  return()
endif()

# The files the pages are made from: the files at the top of ui/ (the page documents, the packages'
# list, the compiler's and Vite's settings) and the folders of sources, styles and build scripts. The
# page tests (ui/tests) are not among them: editing one builds nothing; `npm test` checks their types.
file(GLOB MIVO_PAGES_SOURCES LIST_DIRECTORIES false CONFIGURE_DEPENDS ${MIVO_UI_DIR}/*)
foreach(folder src styles scripts)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${MIVO_UI_DIR}/${folder}/*)
  list(APPEND MIVO_PAGES_SOURCES ${found})
endforeach()

find_program(MIVO_BASH bash REQUIRED)
set(MIVO_PAGES_STAMP ${PROJECT_BINARY_DIR}/ui-pages.stamp)
add_custom_command(OUTPUT ${MIVO_PAGES_STAMP}
  BYPRODUCTS ${MIVO_PAGES_OUTPUTS}
  COMMAND ${MIVO_BASH} ${MIVO_UI_DIR}/scripts/build_if_changed.sh ${MIVO_PAGES_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${MIVO_PAGES_STAMP}
  DEPENDS ${MIVO_PAGES_SOURCES}
  COMMENT "Building the pages of ${MIVO_UI_DIR} into ${MIVO_PAGES_DIR} when they changed"
  VERBATIM)
add_custom_target(mivo_pages DEPENDS ${MIVO_PAGES_STAMP})
