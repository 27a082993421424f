# Shared build rules: warnings, sanitizers, the linker, and the helpers that
# every folder uses to declare its library, its tests and its benchmarks.

find_program(PELM_MOLD mold)
if(PELM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Debug information stays, compressed: uncompressed, the tests' build directory
# grows past 9 GB, most of it DWARF of the test executables.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-gz=zlib>)
add_link_options(-Wl,--compress-debug-sections=zlib)
# The optimized build with debug information keeps line tables and function
# names (-g1, after the configuration's -g): enough to symbolize a backtrace,
# a core's stack or a sanitizer's report, and it compiles in about 30 % less
# time than the full information (types and variables), which generating and
# compressing makes a third of the cost of the heaviest files. A Debug build
# keeps the full information for the debugger.
add_compile_options($<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:C,CXX>>:-g1>)
# The build directory is written into the debug information as ".", so that
# the same source compiles to the same object in the product's and the tests'
# build directories and ccache serves one to the other (sources are named by
# absolute path, so debuggers still find them).
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.>)

# Position-independent code throughout: the static libraries are linked both
# into the executable and into the bundle's modules (pelm_module below), and
# a shared object can hold only position-independent code.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(pelm_warnings INTERFACE)
# GCC 12 pairs Asio's aligned coroutine-frame allocation with its matching
# free as a mismatch (a false positive) wherever it inlines both.
target_compile_options(pelm_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

if(PELM_SANITIZE)
  add_compile_options(-fsanitize=${PELM_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PELM_SANITIZE})
endif()

# Boost 1.81 is installed beside Debian's default 1.74; ask for it by version.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# Headers of every library are included by their path from the repository
# root ("pelm-base/src/json/reader.hpp"), so two folders' modules of the same
# name never collide.
set(PELM_INCLUDE_ROOT ${CMAKE_SOURCE_DIR})

# The test hooks. In the tests' configuration every test, benchmark and
# test-only program is compiled with PELM_TEST_HOOKS=1, but of the libraries'
# and modules' sources only those that name the macro: the others then compile
# exactly as in the product's configuration, and ccache serves one build's
# objects to the other. So a header may guard with the macro only
# declarations and test-only types, never a data member, a virtual function
# or an inline body that code outside the tests runs: those must read the
# same in every translation unit.
if(PELM_TEST_HOOKS)
  add_compile_definitions(
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:PELM_HOOKS_BY_SOURCE>>>:PELM_TEST_HOOKS=1>)
endif()

# Gives PELM_TEST_HOOKS=1 to the sources of `target` that name it. Runs once
# the whole project is read, so that sources added to the target later count.
function(pelm_hooks_by_source target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(c|cc|cpp)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    file(STRINGS ${source} uses REGEX "PELM_TEST_HOOKS" LIMIT_COUNT 1)
    if(uses)
      # A source with definitions of its own leaves its unity group, so the
      # files compiled together in the product would compile apart here.
      get_source_file_property(group ${source} TARGET_DIRECTORY ${target} UNITY_GROUP)
      if(group)
        message(FATAL_ERROR "${source} names PELM_TEST_HOOKS but compiles together with "
          "the files of '${group}': move its hooks to a file of their own")
      endif()
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target}
        APPEND PROPERTY COMPILE_DEFINITIONS PELM_TEST_HOOKS=1)
    endif()
  endforeach()
endfunction()

macro(pelm_test_hooks_by_source target)
  if(PELM_TEST_HOOKS)
    set_property(TARGET ${target} PROPERTY PELM_HOOKS_BY_SOURCE ON)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
      CALL pelm_hooks_by_source [[${target}]])")
  endif()
endmacro()

# pelm_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(pelm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PELM_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE pelm_warnings ${A_PRIVATE_DEPS})
  pelm_test_hooks_by_source(${name})
endfunction()

# pelm_compile_together(TARGET GROUP FILES ...): the files of one class that
# are split for the reader compile as one unit, as the compiler saw them
# before the split: the heavy headers are parsed once, and the code is what
# one unit gives (a smaller unit inlines more and grows the product).
function(pelm_compile_together target group)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
endfunction()

# pelm_compile_in_units(TARGET [SIZE n]): the sources of TARGET compile in
# units of up to `n` files (8 by default), each unit taking the k-th file of
# every directory of the target. Most of a file's compile time goes to the
# headers that nearly every file includes (the standard library, Boost.Asio,
# the async runtime) and to the templates they instantiate: a unit reads
# them once for all its files. Two files of one directory never share a
# unit: they are the ones that share a namespace, so their file-local
# helpers (often of the same name, the files being split from one) stay
# apart, and they are the ones that call each other, so a unit does not
# inline across a split. Left alone: the files already compiled together
# (pelm_compile_together), the files that name PELM_TEST_HOOKS (they
# compile with definitions of their own in the tests' configuration) and
# the files that have definitions or options of their own. A file that
# would be alone in its unit compiles as before. A unit is still one
# translation unit: the macros of a file, and the file-local names of an
# enclosing namespace (those of a folder's top-level files), are seen by
# the files after it; a clash of names fails to compile, but a macro of a C
# library's header can change what a later file means, so a file that
# includes such a header itself (X11, Wayland, systemd...) compiles on its
# own, and a target whose files include them through its headers as well
# (linux-host, the Qt windows' tests) compiles them one by one. With 8 files
# a unit, the libraries that use it compile in about 70 % of the CPU time
# they took one file at a time.
# Runs once the whole project is read, so that sources added later count.
#
# BY_DIRECTORY (the test programs, and a library of one directory whose
# files are of namespaces of their own): a unit takes files of one directory
# instead, every `units`-th of them in order, so that neighbours, whose
# names and helpers are most alike, fall into different units. A test file
# keeps its helpers in an anonymous namespace and its cases at the top
# level: a unit fails to compile when two of its files name a helper, a
# fixture or a case alike, and the fix is a name that says what it is for.
# The test programs compile in about two thirds of the CPU time they took
# one file at a time.
function(pelm_compile_in_units target)
  cmake_parse_arguments(A "BY_DIRECTORY" "SIZE" "" ${ARGN})
  if(NOT A_SIZE)
    set(A_SIZE 8)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
    CALL pelm_assign_units [[${target}]] [[${A_SIZE}]] [[${A_BY_DIRECTORY}]])")
endfunction()

function(pelm_assign_units target size by_directory)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(candidates)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
    set(own)
    foreach(property UNITY_GROUP COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS
        INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    file(STRINGS ${source} uses REGEX "PELM_TEST_HOOKS" LIMIT_COUNT 1)
    # The C headers whose macros (None, Status, Bool, True...) would change
    # what a later file of the unit means.
    file(STRINGS ${source} macros LIMIT_COUNT 1
      REGEX "#include <(X11|xcb|systemd|wayland|pulse|gio|glib|dbus|atspi)")
    if(NOT own AND NOT uses AND NOT macros)
      list(APPEND candidates ${source})
    endif()
  endforeach()
  list(SORT candidates)

  # slot_<k>: the k-th file of every directory, in order; or, by directory,
  # the files of the k-th directory. Files are counted per directory: a
  # subdirectory's files sort between those of its parent.
  set(directories)
  set(last 0)
  foreach(source IN LISTS candidates)
    cmake_path(GET source PARENT_PATH parent)
    list(FIND directories ${parent} d)
    if(d EQUAL -1)
      list(LENGTH directories d)
      list(APPEND directories ${parent})
      set(seen_${d} 0)
    endif()
    if(by_directory)
      set(k ${d})
    else()
      set(k ${seen_${d}})
      math(EXPR seen_${d} "${k} + 1")
    endif()
    list(APPEND slot_${k} ${source})
    if(k GREATER last)
      set(last ${k})
    endif()
  endforeach()

  set(any FALSE)
  foreach(k RANGE ${last})
    list(LENGTH slot_${k} count)
    # Units of nearly equal size: 9 files make units of 5 and 4, not 8 and 1.
    math(EXPR units "(${count} + ${size} - 1) / ${size}")
    if(units EQUAL 0)
      continue()
    endif()
    set(i 0)
    foreach(source IN LISTS slot_${k})
      math(EXPR unit "${i} % ${units}")
      list(APPEND unit_${k}_${unit} ${source})
      math(EXPR i "${i} + 1")
    endforeach()
    math(EXPR top "${units} - 1")
    foreach(unit RANGE ${top})
      list(LENGTH unit_${k}_${unit} members)
      if(members GREATER 1)
        set_source_files_properties(${unit_${k}_${unit}} TARGET_DIRECTORY ${target}
          PROPERTIES UNITY_GROUP unit_${k}_${unit})
        set(any TRUE)
      endif()
    endforeach()
  endforeach()
  if(any)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # GCC warns when a class defined outside the file being compiled (here
    # the coroutine frame of a function in an included source) holds a type
    # local to that file, as that breaks the one-definition rule in a header
    # read by several files. A unit reads each of its sources once, so in a
    # unit the warning says nothing; the headers themselves still get it from
    # every file compiled on its own (the tests among them).
    set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#if defined(__GNUC__) && !defined(__clang__)\n#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n#endif")
  endif()
endfunction()

# pelm_test(NAME SOURCES ... DEPS ... [LABELS ...] [ONE_BY_ONE])
# One executable per folder; each GoogleTest case becomes its own CTest test so
# that `ctest -j` runs them in parallel. Its sources compile in units of a
# directory's files (pelm_compile_in_units), or, with ONE_BY_ONE, one by one
# (for the tests of code whose C headers define macros, as the library does).
function(pelm_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(A "ONE_BY_ONE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(NOT A_ONE_BY_ONE)
    pelm_compile_in_units(${name} BY_DIRECTORY)
  endif()
  target_include_directories(${name} PRIVATE ${PELM_INCLUDE_ROOT})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main pelm_warnings)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# pelm_benchmark(NAME SOURCES ... DEPS ...): Google Benchmark programs, run on
# demand. They use the tests' fixtures, so they exist only with the test hooks.
function(pelm_benchmark name)
  if(NOT PELM_BENCHMARKS OR NOT PELM_TEST_HOOKS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PELM_INCLUDE_ROOT})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark pelm_warnings)
endfunction()

# pelm_module(NAME OUTPUT_DIRECTORY DIR SOURCES ... DEPS ...): a shared object
# of the bundle that the executable loads with dlopen for the roles that use
# it (app/src/modules.hpp). It carries its own copy of every static library
# it links and exports nothing but its entry: its symbols bind within it, so
# neither the executable nor another module can take their place.
function(pelm_module name)
  cmake_parse_arguments(A "" "OUTPUT_DIRECTORY" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PELM_INCLUDE_ROOT})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pelm_warnings)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIRECTORY}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # --gc-sections: of the archives it links (the WebRTC library's above all)
  # it keeps only what its entry reaches, and no library that only the
  # unreached code calls is loaded with it.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic -Wl,-z,defs
    -Wl,--as-needed -Wl,--gc-sections)
  pelm_test_hooks_by_source(${name})
endfunction()
