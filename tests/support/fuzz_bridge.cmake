#Bridge link answered from fuzz input, linked in place of tavrek_bridge(object files, so that
#they always win over an archive member).
add_library(fuzz_bridge OBJECT ${CMAKE_CURRENT_LIST_DIR} / fuzz_bridge.cpp)
    target_include_directories(fuzz_bridge PUBLIC ${PROJECT_SOURCE_DIR})
