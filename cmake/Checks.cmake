# Checked builds: sanitizers, thread-contract checks and fuzz targets.
#
#   -DQEV_SANITIZE=address,undefined   instrument every file and link; UBSan findings abort, so a
#                                      finding fails the test that hit it
#   -DQEV_CHECK_THREADS=ON             thread-contract checks in a build with NDEBUG (they are on
#                                      anyway without it, and in every sanitizer build)
#   -DQEV_FUZZ=ON                      the libFuzzer targets in tests/fuzz (clang only)
#
# tools/sanitize builds the sanitizer stage of CI: only the target qev_sanitize_targets, which
# holds the tests whose label matches QEV_SANITIZE_LABELS (the subsystems without real-time
# media) and every target under tests/fuzz.

set(QEV_SANITIZE "" CACHE STRING "Comma-separated sanitizers to build with, e.g. address,undefined")
option(QEV_CHECK_THREADS "Check thread contracts even when NDEBUG is defined" OFF)
option(QEV_FUZZ "Build the fuzz targets in tests/fuzz (needs clang)" OFF)
set(QEV_SANITIZE_LABELS "platform|settings|transport|editor|session|fuzz" CACHE STRING
  "Test labels (alternatives of one regular expression) that the sanitizer stage builds and runs")

if(QEV_SANITIZE)
  add_compile_options(-fsanitize=${QEV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QEV_SANITIZE})
  if(QEV_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
    add_link_options(-fno-sanitize-recover=undefined)
  endif()
endif()
if(QEV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QEV_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(QEV_CHECK_THREADS OR QEV_SANITIZE)
  add_compile_definitions(QEV_CHECK_THREADS=1)
endif()

# Called by qev_add_test for each test: tests of the sanitizer stage's labels join its target.
function(qev_sanitize_candidate target labels)
  foreach(label IN LISTS labels)
    if(label MATCHES "^(${QEV_SANITIZE_LABELS})$")
      set_property(GLOBAL APPEND PROPERTY QEV_SANITIZE_TARGETS ${target})
      return()
    endif()
  endforeach()
endfunction()

function(_qev_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qev_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# After every test folder is added: one target that builds exactly what the sanitizer stage runs.
function(qev_add_sanitize_target)
  get_property(targets GLOBAL PROPERTY QEV_SANITIZE_TARGETS)
  # tests/CMakeLists.txt adds tests/fuzz when QEV_FUZZ is on.
  get_property(added DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY SUBDIRECTORIES)
  if("${PROJECT_SOURCE_DIR}/tests/fuzz" IN_LIST added)
    _qev_targets_below(${PROJECT_SOURCE_DIR}/tests/fuzz fuzz_targets)
    list(APPEND targets ${fuzz_targets})
  endif()
  add_custom_target(qev_sanitize_targets)
  if(targets)
    add_dependencies(qev_sanitize_targets ${targets})
  endif()
endfunction()
