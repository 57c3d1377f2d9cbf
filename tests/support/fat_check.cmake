# An independent FAT image checker for the reliability and interop tests.
add_library(tavrek_fat_check STATIC ${CMAKE_CURRENT_LIST_DIR}/fat_check.cpp)
target_include_directories(tavrek_fat_check PUBLIC ${PROJECT_SOURCE_DIR})
