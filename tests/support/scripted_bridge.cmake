#Scripted bridge link for card - layer tests : link it in place of tavrek_bridge.
add_library(scripted_bridge STATIC ${CMAKE_CURRENT_LIST_DIR} / scripted_bridge.cpp)
    target_include_directories(scripted_bridge PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(scripted_bridge PUBLIC GTest::gtest)
