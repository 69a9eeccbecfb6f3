# stelvo_module(NAME <name> [SOURCES <files>...] [LINKS <targets>...] [TEST_LINKS <targets>...])
#
# Declares the static library `stelvo_<name>` from sources relative to the calling
# `<name>.cmake` file; with no sources it is an interface (header-only) library.
# LINKS names other modules by their short names (linked publicly as
# `stelvo_<name>`) or any imported target (anything containing "::" or a
# known system target). When `tests/<same relative dir>/<name>_test*.cpp` exist
# they become one test program `<name>_test`, registered with CTest.
#
# Every module is also `stelvo::<name>` (an alias here, the exported name once installed)
# and joins the export set `stelvoTargets`, so installing the project installs it.
# Paths are taken from this file's place in the repository, so the project works as
# the top-level project, through add_subdirectory and through FetchContent alike.

# The repository's root folder: this file lives in <root>/cmake.
get_filename_component(STELVO_ROOT_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

include(GNUInstallDirs)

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

  # Headers are found under src/ while building and under the include folder once installed;
  # the generated version header sits in the build tree beside them.
  set(include_dirs "$<BUILD_INTERFACE:${STELVO_ROOT_DIR}/src>"
                   "$<BUILD_INTERFACE:${STELVO_GENERATED_INCLUDE_DIR}>"
                   "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  if(M_SOURCES)
    set(srcs "")
    foreach(s IN LISTS M_SOURCES)
      list(APPEND srcs "${dir}/${s}")
    endforeach()
    add_library(${target} STATIC ${srcs})
    target_compile_features(${target} PUBLIC cxx_std_20)
    target_include_directories(${target} PUBLIC ${include_dirs})
    target_link_libraries(${target} PUBLIC ${links})
  else()
    add_library(${target} INTERFACE)
    target_compile_features(${target} INTERFACE cxx_std_20)
    target_include_directories(${target} INTERFACE ${include_dirs})
    target_link_libraries(${target} INTERFACE ${links})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME "${M_NAME}")
  add_library(stelvo::${M_NAME} ALIAS ${target})
  install(TARGETS ${target} EXPORT stelvoTargets
          ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

  if(STELVO_BUILD_TESTS)
    file(RELATIVE_PATH rel "${STELVO_ROOT_DIR}/src/stelvo" "${dir}")
    file(GLOB tests CONFIGURE_DEPENDS "${STELVO_ROOT_DIR}/tests/${rel}/${M_NAME}_test*.cpp")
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
      # Each test is labelled with its module, so that a run can pick modules
      # (`ctest -L`; the ThreadSanitizer run of scripts/test.sh does).
      gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
                           PROPERTIES LABELS "${M_NAME}")
    endif()
  endif()
endfunction()

# stelvo_plugin_host(): the programs that load strategy plug-ins.
include("${CMAKE_CURRENT_LIST_DIR}/stelvo_plugin_host.cmake")
