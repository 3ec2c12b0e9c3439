# Helpers that give every library and test the same warnings and layout.

function(kestrova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(KESTROVA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kestrova_library(<name> SOURCES ... DEPS ...): kestrova_<name> with alias kestrova::<name>.
function(kestrova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kestrova_${name} ${ARG_SOURCES})
  add_library(kestrova::${name} ALIAS kestrova_${name})
  target_include_directories(kestrova_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrova_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(KESTROVA_VALIDATE)
    target_compile_definitions(kestrova_${name} PUBLIC KESTROVA_VALIDATE=1)
  endif()
  kestrova_warnings(kestrova_${name})
endfunction()

# kestrova_test(<name> SOURCES ... DEPS ... [PROPERTIES ...]): one GoogleTest executable per
# source folder; PROPERTIES are added to every test it holds.
function(kestrova_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kestrova_warnings(test_${name})
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${ARG_PROPERTIES})
endfunction()
