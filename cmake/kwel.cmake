include(GoogleTest)

# kwel_add_tests(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <ctest props...>])
# Builds one GoogleTest binary and registers each of its test cases with CTest.
function(kwel_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 600 ${T_PROPERTIES})
endfunction()

# kwel_library(<name> [LIBS <public deps...>] [PRIVATE_LIBS <deps...>]
#              [TEST_LIBS <extra test deps...>] [DB_TESTS <test basenames...>]
#              [TEST_PROPERTIES <ctest properties for every test of the folder...>])
# One library per folder: every .cpp below src/ is a source, include/ is the
# public header root, src/ the private one. Each tests/<x>_test.cpp becomes the
# test binary <name>_<x>_test; tests/support/*.cpp is a helper library linked
# into every test binary of the folder. Test binaries named in DB_TESTS need
# the PostgreSQL fixture that the test harness starts.
function(kwel_library name)
  cmake_parse_arguments(L "" "" "LIBS;PRIVATE_LIBS;TEST_LIBS;DB_TESTS;TEST_PROPERTIES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name}
      PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads PRIVATE ${L_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
    target_link_libraries(${name} INTERFACE ${L_LIBS} Threads::Threads)
  endif()

  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(test_libs ${name} ${L_TEST_LIBS})
  if(support)
    add_library(${name}_testsupport STATIC ${support})
    target_include_directories(${name}_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name}_testsupport PUBLIC ${name} ${L_TEST_LIBS} GTest::gtest Threads::Threads)
    list(APPEND test_libs ${name}_testsupport)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(props ${L_TEST_PROPERTIES})
    if(base IN_LIST L_DB_TESTS)
      list(APPEND props FIXTURES_REQUIRED postgres RESOURCE_LOCK postgres_db ${KWEL_DB_TEST_PROPERTIES})
    endif()
    kwel_add_tests(${name}_${base} SOURCES ${t} LIBS ${test_libs} PROPERTIES ${props})
    target_include_directories(${name}_${base} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endforeach()
endfunction()
