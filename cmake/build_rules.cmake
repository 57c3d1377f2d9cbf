# The rules every target of the tree follows, each in one place: the warning sets and the link
# order of the product's layers (with a test double in place of any of them).

option(TAVREK_WERROR "Treat compiler warnings as errors (CI keeps it on; turn it off when a newer \
compiler brings a warning of its own)" ON)

# Every target: the emulator links it; the product's set and the tests' set build on it.
add_library(tavrek_warnings INTERFACE)
target_compile_options(tavrek_warnings INTERFACE -Wall -Wextra $<$<BOOL:${TAVREK_WERROR}>:-Werror>)

# The product's libraries and programs: also implicit narrowing, sign changes and shadowed names.
add_library(tavrek_product_warnings INTERFACE)
target_link_libraries(tavrek_product_warnings INTERFACE tavrek_warnings)
target_compile_options(tavrek_product_warnings INTERFACE -Wconversion -Wsign-conversion -Wshadow)

# Tests and benchmarks (tests/ and bench/ give it to every target they declare). g++ 12 reports
# false positives inside libstdc++ headers once the optimizer inlines them (-O2 and above):
# std::vector's insert (-Warray-bounds, -Wstringop-overread), std::regex, std::set's destructor
# and the copy of a default member initializer (-Wmaybe-uninitialized), std::string's operator+
# and replace (-Wrestrict). They are off for these targets only; the product keeps them.
add_library(tavrek_test_warnings INTERFACE)
target_link_libraries(tavrek_test_warnings INTERFACE tavrek_warnings)
target_compile_options(tavrek_test_warnings INTERFACE
  "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overread;-Wno-maybe-uninitialized;-Wno-restrict>")

# tavrek_stack(<target> [MONITOR] [FILESYSTEM] [CARD <lib>] [BRIDGE <lib>] [CLOCK <lib>])
#
# Links <target> with the product's layers, top down in calling order, which is the order static
# libraries must come in (each resolves the references of those before it):
#   tavrek_monitor  ombrel  tavrek_card  tavrek_bridge  tavrek_card_state  <clock>  tavrek_platform
# MONITOR and FILESYSTEM start the stack at that layer (MONITOR implies FILESYSTEM); without them
# it starts at the card layer. A test double takes the place of a layer:
#   CARD <lib>    a double of card/card.h (tavrek_ram_card): the card layer, the bridge link and
#                 the card state are left out. NONE: the target's own sources are the card layer.
#   BRIDGE <lib>  a double of card/bridge.h (scripted_bridge, fuzz_bridge) in place of the link.
#   CLOCK <lib>   a double of the whole of platform/clock.h (stepping_clock), linked before
#                 tavrek_platform, so that the platform's clock member is never pulled in.
# A target that defines clock functions in its own sources needs no CLOCK: object files come
# before every library. The layers link none of each other, so this is the only place the order
# lives.
function(tavrek_stack target)
  cmake_parse_arguments(STACK "MONITOR;FILESYSTEM" "CARD;BRIDGE;CLOCK" "" ${ARGN})
  if(STACK_UNPARSED_ARGUMENTS OR (STACK_CARD AND STACK_BRIDGE))
    message(FATAL_ERROR "tavrek_stack(${target} ${ARGN}): unknown arguments, or a BRIDGE under a "
                        "card double")
  endif()
  set(layers)
  if(STACK_MONITOR)
    list(APPEND layers tavrek_monitor)
  endif()
  if(STACK_MONITOR OR STACK_FILESYSTEM)
    list(APPEND layers ombrel)
  endif()
  if(STACK_CARD STREQUAL "NONE")
  elseif(STACK_CARD)
    list(APPEND layers ${STACK_CARD})
  else()
    if(NOT STACK_BRIDGE)
      set(STACK_BRIDGE tavrek_bridge)
    endif()
    list(APPEND layers tavrek_card ${STACK_BRIDGE} tavrek_card_state)
  endif()
  list(APPEND layers ${STACK_CLOCK} tavrek_platform)
  target_link_libraries(${target} PRIVATE ${layers})
endfunction()

# The seams between the layers, held by the include paths. Calls go one way,
#   monitor -> filesystem -> card -> platform,
# and so do includes: a layer's sources find the headers of their own folder and the public
# headers of the layers below, and nothing else of the product ("card/card.h" is found from
# filesystem/, "monitor/console.h" or "card/bridge.h" is not), so an upward or sideways include
# fails the build. Both are trees of links in the build folder that lead to the sources; the test
# seams.includes (check_includes.cmake) reads every product source against the same lists, for
# a relative path that would leave the folder. Tests and benchmarks include anything: their
# folders give them the top of the tree.
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake) # the layers and their public headers

# The trees, laid anew at every configure, so that a header taken off a list is gone from them.
file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/seams)
foreach(layer ${TAVREK_LAYERS})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/seams/own/${layer}
    ${CMAKE_BINARY_DIR}/seams/public/${layer}/${layer})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${CMAKE_BINARY_DIR}/seams/own/${layer}/${layer}
    SYMBOLIC)
  foreach(header ${TAVREK_PUBLIC_${layer}})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer}/${header}
      ${CMAKE_BINARY_DIR}/seams/public/${layer}/${layer}/${header} SYMBOLIC)
  endforeach()
endforeach()

# tavrek_layer(<target> <layer>): the include paths of a target of that layer.
function(tavrek_layer target layer)
  if(NOT layer IN_LIST TAVREK_LAYERS)
    message(FATAL_ERROR "tavrek_layer(${target} ${layer}): no such layer")
  endif()
  set(dirs ${CMAKE_BINARY_DIR}/seams/own/${layer})
  foreach(lower ${TAVREK_LAYERS})
    if(lower STREQUAL layer)
      break()
    endif()
    list(APPEND dirs ${CMAKE_BINARY_DIR}/seams/public/${lower})
  endforeach()
  target_include_directories(${target} PRIVATE ${dirs})
endfunction()
