#Starting a program with chosen standard streams, for the tests and benchmarks that run the
#built programs.
add_library(tavrek_child_process STATIC ${CMAKE_CURRENT_LIST_DIR} / child_process.cpp)
    target_include_directories(tavrek_child_process PUBLIC ${PROJECT_SOURCE_DIR})
