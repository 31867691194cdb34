# Build helpers shared by every subsystem, test, benchmark and fuzz folder.
find_package(Threads REQUIRED)

# jvo_add_library(name SOURCES ... DEPENDS ...)
# A static internal library for one subsystem. Its headers are reached as
# "<subsystem>/<file>.h" from src/. It is linked whole into dbexpjvo40.
function(jvo_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPENDS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY JVO_LIBRARIES ${name})
endfunction()

# jvo_add_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# A GoogleTest executable whose cases are registered with ctest one by one.
function(jvo_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    JVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    JVO_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(labels ${A_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()
