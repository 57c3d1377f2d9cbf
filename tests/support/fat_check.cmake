# The FAT image reader and, on it, an independent checker of whole volumes, for the reliability,
# interop and system tests and the benchmarks.
add_library(tavrek_fat_check STATIC ${CMAKE_CURRENT_LIST_DIR}/fat_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fat_check.cpp)
target_include_directories(tavrek_fat_check PUBLIC ${PROJECT_SOURCE_DIR})
