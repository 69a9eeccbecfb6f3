# Strategy plug-ins for the loader's tests: shared libraries built against the headers only,
# which resolve the library's symbols in the test program that loads them (linked like the
# main job, see stelvo_plugin_host).
if(STELVO_BUILD_TESTS AND TARGET strategy_import_test)
  set(_plugin_dir "${CMAKE_CURRENT_LIST_DIR}")
  foreach(_plugin one_class with_builtin alias no_class throws neither uses_library
                  missing_symbol no_registration)
    add_library(strategy_plugin_${_plugin} MODULE "${_plugin_dir}/${_plugin}.cpp")
    target_include_directories(strategy_plugin_${_plugin} PRIVATE "${_plugin_dir}/../../src")
    target_link_libraries(strategy_plugin_${_plugin} PRIVATE nlohmann_json::nlohmann_json)
    set_target_properties(strategy_plugin_${_plugin} PROPERTIES PREFIX "" OUTPUT_NAME "${_plugin}"
                          LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test_plugins")
    add_dependencies(strategy_import_test strategy_plugin_${_plugin})
  endforeach()
  stelvo_plugin_host(strategy_import_test MODULES indicators ta)
  target_compile_definitions(strategy_import_test PRIVATE
                             STELVO_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test_plugins"
                             STELVO_DOCS_DIR="${STELVO_ROOT_DIR}/docs")
endif()
