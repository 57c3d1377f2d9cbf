# Cross build of the Windows console program with Debian's g++-mingw-w64-x86-64:
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake (or make win32)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVREK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVREK_MINGW}-gcc)
set(CMAKE_CXX_COMPILER ${TAVREK_MINGW}-g++)
set(CMAKE_RC_COMPILER ${TAVREK_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVREK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static: the program needs nothing at run time beyond KERNEL32 and msvcrt.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
