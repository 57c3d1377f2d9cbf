add_library(fake_bridge STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_bridge.cpp)
target_include_directories(fake_bridge PUBLIC ${PROJECT_SOURCE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(fake_bridge PUBLIC Threads::Threads)
