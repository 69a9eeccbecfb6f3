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

# stelvo_plugin_host(<target> [MODULES <modules>...])
#
# Makes <target> a program that loads strategy plug-ins which may call any public function
# of the library: every Stelvo module it links (directly or through other modules), and the
# MODULES named here (short names), go into it whole ($<LINK_LIBRARY:WHOLE_ARCHIVE,...>),
# and the program exports its symbols to the plug-ins (ENABLE_EXPORTS). A plug-in is built
# against the headers only and resolves the library's symbols in the program.
#
# The link closure is known only once every module is declared, so the whole-archive link
# is finished by stelvo_finish_plugin_hosts() at the end of the top-level CMakeLists.txt.
function(stelvo_plugin_host target)
  cmake_parse_arguments(H "" "" "MODULES" ${ARGN})
  set(modules "")
  foreach(m IN LISTS H_MODULES)
    list(APPEND modules "stelvo_${m}")
  endforeach()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  set_property(GLOBAL APPEND PROPERTY STELVO_PLUGIN_HOSTS "${target}")
  set_property(GLOBAL PROPERTY "STELVO_PLUGIN_HOST_MODULES_${target}" "${modules}")
endfunction()

# The Stelvo module an item of a link list names, or "" (other libraries, generator
# expressions other than $<LINK_ONLY:...>, the test support library).
function(_stelvo_module_of item out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
    set(item "${CMAKE_MATCH_1}")
  endif()
  if(NOT TARGET "${item}")
    return()
  endif()
  get_target_property(aliased "${item}" ALIASED_TARGET)
  if(aliased)
    set(item "${aliased}")
  endif()
  get_target_property(type "${item}" TYPE)
  get_target_property(module_name "${item}" EXPORT_NAME)
  if(item MATCHES "^stelvo_" AND module_name AND
     (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY"))
    set(${out_var} "${item}" PARENT_SCOPE)
  endif()
endfunction()

# Depth first: a module joins _STELVO_ORDER after every module it links. Header-only
# modules are listed too, so that the modules they link keep their place after them.
function(_stelvo_visit_module module)
  get_property(visited GLOBAL PROPERTY _STELVO_VISITED)
  if(module IN_LIST visited)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _STELVO_VISITED "${module}")
  get_target_property(deps "${module}" INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    _stelvo_module_of("${dep}" dep_module)
    if(dep_module)
      _stelvo_visit_module("${dep_module}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY _STELVO_ORDER "${module}")
endfunction()

function(stelvo_finish_plugin_hosts)
  get_property(hosts GLOBAL PROPERTY STELVO_PLUGIN_HOSTS)
  foreach(target IN LISTS hosts)
    get_property(extra GLOBAL PROPERTY "STELVO_PLUGIN_HOST_MODULES_${target}")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(NOT direct)
      set(direct "")
    endif()
    # The program's own link items other than Stelvo modules stay as they are; the modules
    # it links, with every module those link, follow as one whole-archive group in which
    # each module comes before the modules it needs. So no module has to appear twice on
    # the link line (twice whole would define its symbols twice).
    set_property(GLOBAL PROPERTY _STELVO_VISITED "")
    set_property(GLOBAL PROPERTY _STELVO_ORDER "")
    set(others "")
    foreach(item IN LISTS direct extra)
      _stelvo_module_of("${item}" module)
      if(module)
        _stelvo_visit_module("${module}")
      else()
        list(APPEND others "${item}")
      endif()
    endforeach()
    get_property(modules GLOBAL PROPERTY _STELVO_ORDER)
    list(REVERSE modules)
    # Runs of static modules go whole; a header-only module keeps its place between them.
    set(items ${others})
    set(run "")
    set(archives "")
    foreach(module IN LISTS modules)
      get_target_property(type "${module}" TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND run "${module}")
        list(APPEND archives "${module}")
      else()
        if(run)
          list(JOIN run "," listed)
          list(APPEND items "$<LINK_LIBRARY:WHOLE_ARCHIVE,${listed}>")
          set(run "")
        endif()
        list(APPEND items "${module}")
      endif()
    endforeach()
    if(run)
      list(JOIN run "," listed)
      list(APPEND items "$<LINK_LIBRARY:WHOLE_ARCHIVE,${listed}>")
    endif()
    set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${items})
    # A module that another library on the line (the test support library) links is the
    # same whole archive there: CMake refuses one library with two link features.
    list(JOIN archives "," listed)
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${listed}")
  endforeach()
endfunction()
