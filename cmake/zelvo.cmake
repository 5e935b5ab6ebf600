# Helpers shared by every module's CMakeLists.txt.
include(GoogleTest)

# zelvo_library(name SOURCES ... [LIBS ...]): a static library whose include root is backend/src,
# so headers are included as "module/file.hpp".
function(zelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/backend/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# zelvo_test(name SOURCES ... [LIBS ...] [LABEL kind] [SERIAL]): a GoogleTest program registered
# with CTest. Tests find the source and build trees through ZELVO_SOURCE_DIR / ZELVO_BINARY_DIR
# (compile-time definitions). LABEL is the CTest label of its tests: unit (the default), api or
# desktop. SERIAL marks tests that use the fixed port 8145: they never run at the same time.
function(zelvo_test name)
  cmake_parse_arguments(ARG "SERIAL" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/backend/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(properties LABELS ${ARG_LABEL} TIMEOUT 300)
  if(ARG_SERIAL)
    list(APPEND properties RESOURCE_LOCK port_8145)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
