# Bridge link answered from fuzz input: tavrek_stack(... BRIDGE fuzz_bridge) links it in place of
# tavrek_bridge.
add_library(fuzz_bridge STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_bridge.cpp)
target_include_directories(fuzz_bridge PUBLIC ${PROJECT_SOURCE_DIR})
