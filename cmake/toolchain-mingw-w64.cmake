# Cross-compiles for 64-bit Windows with Debian's mingw-w64. The posix thread model is the one whose
# libstdc++ has std::thread, std::mutex and std::condition_variable; the win32 model lacks them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSARUNE_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TESSARUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSARUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSARUNE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TESSARUNE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSARUNE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers for the target come from the mingw sysroot and the prefix of Windows builds
# of the compiled dependencies (TESSARUNE_WINDOWS_DEPS); programs run at build time come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSARUNE_MINGW_TRIPLE})
if(DEFINED ENV{TESSARUNE_WINDOWS_DEPS})
  set(TESSARUNE_WINDOWS_DEPS $ENV{TESSARUNE_WINDOWS_DEPS} CACHE PATH "Prefix of the Windows builds of Expat, zlib, libcurl and GoogleTest")
endif()
if(TESSARUNE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TESSARUNE_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Line tables and function names (-g1), not full debug information: a backtrace still names each
# function, file and line, while the full information made tessarune.exe some 230 MB and the test
# program 390 MB, and their static links the slowest steps of the build. The installed program
# is stripped of either (packaging/windows/build-msi.sh).
# A cache entry, as CMake would make it: set before CMake's own default, it is the one kept (an
# existing build folder keeps what it has; -D overrides it).
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "Flags for RelWithDebInfo")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "Flags for RelWithDebInfo")

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine on the build machine.
find_program(TESSARUNE_WINE wine)
if(TESSARUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSARUNE_WINE})
endif()
