# Shell helpers for the tests that drive dosfstools and mtools on the host (sh() reports a failed
# command to GoogleTest).
add_library(tavrek_host_tools STATIC ${CMAKE_CURRENT_LIST_DIR}/host_tools.cpp)
target_include_directories(tavrek_host_tools PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrek_host_tools PUBLIC GTest::gtest)
