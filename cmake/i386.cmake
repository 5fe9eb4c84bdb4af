# Toolchain of the i386 tree (build32): the system's g++ with -m32 (Debian's g++-multilib).
# scripts/test32.sh configures with it; it sets VORN_I386, which builds only the folders of the
# i386 tree (cmake/i386_tree.cmake). Tests run directly, or under CMAKE_CROSSCOMPILING_EMULATOR
# (qemu-i386) when the script finds that the kernel does not run 32-bit programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# 64-bit file offsets and times, as on amd64 (files past 2 GiB, dates past 2038).
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Libraries and packages of the host's architecture are never taken.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(VORN_I386 ON CACHE BOOL "Build the i386 tree (set by cmake/i386.cmake)" FORCE)
