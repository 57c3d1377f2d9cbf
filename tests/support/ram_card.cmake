# RAM- or image-backed double of card/card.h, linked in place of the card layer.
add_library(tavrek_ram_card STATIC ${CMAKE_CURRENT_LIST_DIR}/ram_card.cpp)
target_include_directories(tavrek_ram_card PUBLIC ${PROJECT_SOURCE_DIR})
