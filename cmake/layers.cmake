# The product's layers, bottom up: each may include its own folder's headers and the public
# headers of the layers before it in this list. build_rules.cmake lays the include paths from
# it, and check_includes.cmake reads the sources against it.
set(TAVREK_LAYERS platform card filesystem monitor)
set(TAVREK_PUBLIC_platform clock.h serial.h terminal.h)
set(TAVREK_PUBLIC_card card.h)
set(TAVREK_PUBLIC_filesystem ombrel.h)
set(TAVREK_PUBLIC_monitor)
