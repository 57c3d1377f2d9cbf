# Platform clock that advances on every reading: tavrek_stack(... CLOCK stepping_clock) links it
# ahead of tavrek_platform, whose clock then stays out of the link.
add_library(stepping_clock STATIC ${CMAKE_CURRENT_LIST_DIR}/stepping_clock.cpp)
target_include_directories(stepping_clock PUBLIC ${PROJECT_SOURCE_DIR})
