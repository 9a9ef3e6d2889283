# Small helpers so each folder's CMakeLists.txt stays a few lines long.

# Every header of ours is included by its path from the project's root ("core/json/writer.hpp"), so
# the root is the one include folder of our code, declared once here. A library links it PUBLIC: its
# own headers include others by that path, so whoever includes them needs it too. A program (the
# executable, the tests, the benchmarks, the fuzz targets) links it PRIVATE, for its own sources.
if(NOT TARGET mivo_source_root)
  add_library(mivo_source_root INTERFACE)
  target_include_directories(mivo_source_root INTERFACE ${PROJECT_SOURCE_DIR})
endif()

# In the sanitizer builds the libraries share one precompiled header (cmake/library_pch.hpp).
if((MIVO_SANITIZE OR MIVO_TSAN) AND NOT TARGET mivo_library_pch)
  add_library(mivo_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/library_pch.cpp)
  target_link_libraries(mivo_library_pch PRIVATE mivo_source_root nlohmann_json::nlohmann_json)
  target_compile_options(mivo_library_pch PRIVATE -O0 -pthread)
  target_precompile_headers(mivo_library_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/library_pch.hpp)
endif()

# mivo_library(<target> DIR <folder> [DEPS <targets...>] [OPTIMISED] [ALONE <files...>])
# Builds every .cpp under <folder> (not recursing into folders that have a CMakeLists.txt of their own).
# The sanitizer builds only run tests, and compiling is most of their time: there a library compiles
# at -O0 (a quarter faster for the larger files) with the shared precompiled header, unless it is
# OPTIMISED, for code whose tests push real sound or long files through it (encoding, mixing, the
# speech scan), which would run many times slower unoptimised. The unoptimised ones also compile
# their files together there, up to eight in one unit (in name order); the ALONE files compile by
# themselves, as a file-local name (or a macro) of theirs is also another file's in the library.
function(mivo_library target)
  cmake_parse_arguments(ARG "OPTIMISED" "DIR" "DEPS;EXCLUDE;ALONE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${ARG_DIR}/${x})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC mivo_source_root ${ARG_DEPS} Threads::Threads)
  if((MIVO_SANITIZE OR MIVO_TSAN) AND NOT ARG_OPTIMISED)
    # -pthread (only its _REENTRANT matters to the compiler) on every library, so that they all
    # match the shared precompiled header.
    target_compile_options(${target} PRIVATE -O0 -pthread)
    target_precompile_headers(${target} REUSE_FROM mivo_library_pch)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(x ${ARG_ALONE})
      set_source_files_properties(${ARG_DIR}/${x} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
  mivo_floor_of(${ARG_DIR} floor)
  if(NOT floor STREQUAL "")
    set_target_properties(${target} PROPERTIES MIVO_FLOOR ${floor})
    set_property(GLOBAL APPEND PROPERTY MIVO_LIBRARIES ${target})
  endif()
endfunction()

# The small GTK window with one entry that the delivery tests and benchmarks type into
# (tests/platform/desktop/atspi/entry_app.cpp), made once by whichever of them comes first: the
# benchmarks are built without the tests too (-DBUILD_TESTING=OFF -DMIVO_BENCH=ON).
function(mivo_atspi_entry_app)
  if(TARGET mivo_atspi_entry_app)
    return()
  endif()
  pkg_check_modules(MIVO_ENTRY_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(mivo_atspi_entry_app ${PROJECT_SOURCE_DIR}/tests/platform/desktop/atspi/entry_app.cpp)
  target_link_libraries(mivo_atspi_entry_app PRIVATE PkgConfig::MIVO_ENTRY_GTK3)
endfunction()

# The settings every test program compiles with. In the sanitizer builds the tests' own code is not
# optimised: it is most of what those builds compile. Nor does it carry the undefined-behaviour
# checks for null pointers and alignment, which cost a fifth of its compile time: a null
# dereference in a test still stops it (AddressSanitizer reports the fault), and the code under
# test keeps every check.
function(mivo_test_settings target)
  target_link_libraries(${target} PRIVATE mivo_source_root GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_compile_definitions(${target} PRIVATE MIVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MIVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # -pthread everywhere: some libraries bring it (and its _REENTRANT) and the shared precompiled
  # header must be made with the same macros as the files that use it.
  target_compile_options(${target} PRIVATE -pthread)
  if(MIVO_SANITIZE OR MIVO_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(MIVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=alignment,null)
  endif()
  # GCC 12 takes the tests' string concatenations on temporaries (std::string(a) + "b" + c) for
  # copies out of bounds (as array bounds, or as string overflows once those are quiet), and the
  # std::optional<std::string> members of their case tables for uninitialised, once it inlines
  # libstdc++ (GCC bugs 105651 and 80635): false reports on the tests' own code, which the clang
  # build still checks. The program's own libraries keep every one of these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                             -Wno-maybe-uninitialized)
  endif()
endfunction()

# One precompiled header (GoogleTest, GoogleMock, nlohmann-json and the standard headers the tests
# use most) made once and shared by every test program.
if(BUILD_TESTING AND NOT MIVO_GCC12_LIBRARY_PRAGMAS AND NOT TARGET mivo_test_pch)
  add_library(mivo_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
  mivo_test_settings(mivo_test_pch)
  target_precompile_headers(mivo_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch.hpp)
endif()

# mivo_test(<target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
function(mivo_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  mivo_test_settings(${target})
  if(TARGET mivo_test_pch)
    target_precompile_headers(${target} REUSE_FROM mivo_test_pch)
  endif()
  # In the sanitizer builds a test program's files compile together, up to eight in one unit: most
  # of each file's compile time is the headers it shares with its neighbours. A file with options
  # of its own (mivo_without_sanitizers) compiles alone. The file-local helpers of one folder's test
  # files therefore need names of their own; the plain build still compiles each file alone.
  if(MIVO_SANITIZE OR MIVO_TSAN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A test file's fixtures live in its anonymous namespace; compiled within a unity source, GCC
    # takes that file for a header and warns about the test classes derived from them.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  include(GoogleTest)
  # Tests find the source and build folders through the compile definitions above.
  set(props)
  if(ARG_LABELS)
    string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Tests of the whole program (it runs in processes of their own) are built with the program.
  if("whole-program" IN_LIST ARG_LABELS)
    add_dependencies(mivo_whole_program_tests ${target})
  endif()
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, in name order.
# Targets may refer to each other across folders regardless of that order.
function(mivo_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# mivo_tests_here(DEPS <targets...> [LABELS <labels...>])
# Every *_test.cpp in the current folder goes into one test program, named after the folder's path
# under tests/ ("capture/audio" -> capture_audio_tests): one link per folder keeps the sanitizer
# builds small on disk and quick to link. Each test still runs in a process of its own under ctest.
# The program's name is left in MIVO_TESTS_TARGET for the folder's own settings.
function(mivo_tests_here)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(SORT tests)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  mivo_test(${name}_tests SOURCES ${tests} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS})
  set(MIVO_TESTS_TARGET ${name}_tests PARENT_SCOPE)
endfunction()

# The floors of the tree, from the ground up: a library may link only libraries of its own floor
# or below. mivo_library records each library's floor; mivo_check_floors() (called once every
# folder is added) stops the configure step at a link that reaches upward.
set(MIVO_FLOORS core platform codec "capture|service|dictation" app)

function(mivo_floor_of dir out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(i 0)
  foreach(floor ${MIVO_FLOORS})
    if(top MATCHES "^(${floor})$")
      set(${out} ${i} PARENT_SCOPE)
      return()
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(mivo_check_floors)
  get_property(libs GLOBAL PROPERTY MIVO_LIBRARIES)
  foreach(lib ${libs})
    get_target_property(floor ${lib} MIVO_FLOOR)
    get_target_property(deps ${lib} LINK_LIBRARIES)
    foreach(dep ${deps})
      if(TARGET ${dep})
        get_target_property(dep_floor ${dep} MIVO_FLOOR)
        if(dep_floor MATCHES "^[0-9]+$" AND dep_floor GREATER floor)
          message(FATAL_ERROR "${lib} links ${dep}, which stands on a higher floor")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# mivo_without_sanitizers(<files...>)
# Files that only instantiate a library's templates (Boost.Beast's WebSocket streams) are compiled
# without the sanitizers: instrumenting them multiplies their compile time several times over, and
# they hold none of our own logic for the sanitizers to check.
function(mivo_without_sanitizers)
  if(MIVO_SANITIZE OR MIVO_TSAN)
    foreach(f ${ARGN})
      set_source_files_properties(${f} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all"
                                  SKIP_PRECOMPILE_HEADERS ON)
    endforeach()
  endif()
endfunction()
