# Platform clock that advances on every reading; object files, so that its symbols win over
# tavrek_platform's clock whatever the link order.
add_library(stepping_clock OBJECT ${CMAKE_CURRENT_LIST_DIR}/stepping_clock.cpp)
target_include_directories(stepping_clock PUBLIC ${PROJECT_SOURCE_DIR})
