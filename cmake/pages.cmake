# The pages (ui/, TypeScript and Vite), built into this build folder's pages/ (pages/dist and
# pages/dist-global) for the program to compile in; nothing is written under ui/. A plain
# `cmake --build` builds them when a file under ui/ changed since this build folder last asked,
# through ui/scripts/build_if_changed.sh, which takes the packages that scripts/install-deps.sh
# installed (or installs them from npm's cache, never from the network) and leaves the pages as they
# are when `npm test` has built them from the same files already. What they are embedded into waits
# for the target mivo_pages and depends on the files in MIVO_PAGES_OUTPUTS, which change only when
# they are built.
set(MIVO_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(MIVO_PAGES_DIR ${PROJECT_BINARY_DIR}/pages)
set(MIVO_PAGES_OUTPUTS)
foreach(page index pill card helper)
  list(APPEND MIVO_PAGES_OUTPUTS ${MIVO_PAGES_DIR}/dist/${page}.html)
endforeach()
foreach(script shell dialog opener updater window_state)
  list(APPEND MIVO_PAGES_OUTPUTS ${MIVO_PAGES_DIR}/dist-global/${script}.js)
endforeach()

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
