#The fsck.fat lines a power cut may leave, shared by the power cut tests.
add_library(tavrek_fsck_lines STATIC ${CMAKE_CURRENT_LIST_DIR} / fsck_lines.cpp)
    target_include_directories(tavrek_fsck_lines PUBLIC ${PROJECT_SOURCE_DIR})
