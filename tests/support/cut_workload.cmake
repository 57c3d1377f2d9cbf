# The power-cut workloads and the checks after a cut, shared by the RAM-card and monitor sweeps.
add_library(tavrek_cut_workload STATIC ${CMAKE_CURRENT_LIST_DIR}/cut_workload.cpp)
target_include_directories(tavrek_cut_workload PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrek_cut_workload PUBLIC tavrek_fat_check tavrek_fsck_lines
                      tavrek_host_tools)
