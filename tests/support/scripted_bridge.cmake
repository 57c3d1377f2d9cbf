# Scripted bridge link for card-layer tests: link it in place of tavrek_bridge.
add_library(scripted_bridge STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_bridge.cpp)
target_include_directories(scripted_bridge PUBLIC ${PROJECT_SOURCE_DIR})
# g++ 12 false positive inside libstdc++ headers at -O2/-O3: std::string's operator+ (-Wrestrict).
target_compile_options(scripted_bridge PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
