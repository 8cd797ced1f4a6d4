# Collects the .cpp files below the given folders (relative to the project root).
function(zef_glob_sources out)
  set(all "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  list(SORT all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Environment every test runs with: sanitizer reports fail the test, and the host's module
# folder is the build's bin folder.
set(ZEF_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

# Shared libraries must resolve every symbol at link time, so a missing dependency shows up in
# the build and not at load time. Clang does not link its sanitizer runtimes into shared
# libraries, so there the check is left to the executables.
function(zef_no_undefined target)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (ZEF_SANITIZE OR ZEF_TSAN OR ZEF_FUZZ)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
