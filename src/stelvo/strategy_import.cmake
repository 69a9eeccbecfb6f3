stelvo_module(NAME strategy_import SOURCES strategy_import.cpp
              LINKS momentum band_revert intraday platform_strategy platform_errors common_text
                    common_json fmt::fmt
              TEST_LINKS strategy_bridge cycle_engine)
target_link_libraries(stelvo_strategy_import PUBLIC ${CMAKE_DL_LIBS})
include("${CMAKE_CURRENT_LIST_DIR}/../../tests/plugins/strategy_plugins.cmake")
