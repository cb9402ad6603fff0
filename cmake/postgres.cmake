# PostgreSQL fixture of the database tests. ctest starts a throwaway cluster
# (scripts/testpg) before the first test that requires the fixture "postgres"
# and removes it after the last one, also when tests failed. The tests read
# the connection strings from the files that the start writes into
# KWEL_TESTPG_DIR, named to them by the environment variable
# KWEL_TEST_PG_DIR (see kwel_library's DB_TESTS).
set(KWEL_TESTPG_DIR ${CMAKE_BINARY_DIR}/testpg)

if(BUILD_TESTING)
  add_test(NAME postgres_start
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/testpg start ${KWEL_TESTPG_DIR} ${CMAKE_SOURCE_DIR}/db/schema.sql)
  set_tests_properties(postgres_start PROPERTIES
    FIXTURES_SETUP postgres RESOURCE_LOCK postgres_db TIMEOUT 180)

  add_test(NAME postgres_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/testpg stop ${KWEL_TESTPG_DIR})
  set_tests_properties(postgres_stop PROPERTIES
    FIXTURES_CLEANUP postgres RESOURCE_LOCK postgres_db TIMEOUT 120)

  set(KWEL_DB_TEST_PROPERTIES ENVIRONMENT KWEL_TEST_PG_DIR=${KWEL_TESTPG_DIR})
endif()
