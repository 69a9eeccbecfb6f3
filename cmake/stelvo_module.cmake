# stelvo_module(NAME <name> [SOURCES <files>...] [LINKS <targets>...] [TEST_LINKS <targets>...])
#
# Declares the static library `stelvo_<name>` from sources relative to the calling
# `<name>.cmake` file; with no sources it is an interface (header-only) library.
# LINKS names other modules by their short names (linked publicly as
# `stelvo_<name>`) or any imported target (anything containing "::" or a
# known system target). When `tests/<same relative dir>/<name>_test*.cpp` exist
# they become one test program `<name>_test`, registered with CTest.
function(stelvo_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;LINKS;TEST_LINKS" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "stelvo_module needs NAME")
  endif()
  set(target "stelvo_${M_NAME}")
  set(dir "${CMAKE_CURRENT_LIST_DIR}")

  set(links "")
  foreach(l IN LISTS M_LINKS)
    if(l MATCHES "::" OR l MATCHES "^PkgConfig" OR TARGET "${l}")
      list(APPEND links "${l}")
    else()
      list(APPEND links "stelvo_${l}")
    endif()
  endforeach()

  if(M_SOURCES)
    set(srcs "")
    foreach(s IN LISTS M_SOURCES)
      list(APPEND srcs "${dir}/${s}")
    endforeach()
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${links})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${links})
  endif()

  if(STELVO_BUILD_TESTS)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/src/stelvo" "${dir}")
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${rel}/${M_NAME}_test*.cpp")
    if(tests)
      set(test_links "")
      foreach(l IN LISTS M_TEST_LINKS)
        if(l MATCHES "::" OR l MATCHES "^PkgConfig" OR TARGET "${l}")
          list(APPEND test_links "${l}")
        else()
          list(APPEND test_links "stelvo_${l}")
        endif()
      endforeach()
      add_executable(${M_NAME}_test ${tests})
      target_link_libraries(${M_NAME}_test PRIVATE ${target} ${test_links}
                            stelvo_test_support GTest::gmock_main)
      gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
    endif()
  endif()
endfunction()
