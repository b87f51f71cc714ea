# Cross build for 64-bit Windows with Debian's mingw-w64.
#   cmake -S win -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The -posix compilers use the winpthreads threading model; the default (-win32) ones have no
# std::mutex or std::thread, which GoogleTest and the tests need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: a program linked against the compiler's runtime DLLs (libstdc++, libgcc, winpthread)
# cannot find them at run time and exits without a word.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Winsock, for every program and test of this build.
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32" CACHE STRING "Libraries linked into every C program")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32" CACHE STRING "Libraries linked into every C++ program")
