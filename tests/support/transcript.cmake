add_library(transcript STATIC ${CMAKE_CURRENT_LIST_DIR}/transcript.cpp)
target_include_directories(transcript PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(transcript PUBLIC tavrek_child_process)
