# Shared by the cross toolchain files: Debian's cross compiler for CROSS_TRIPLET, with the target's
# Qt 5 core and GoogleTest from WATCHDOG_SYSROOT (made by scripts/cross.sh). The C library and the
# C++ runtime come with the cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
set(WATCHDOG_SYSROOT "" CACHE PATH "Target libraries unpacked from Debian's packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WATCHDOG_SYSROOT)
set(CMAKE_FIND_ROOT_PATH "${WATCHDOG_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The linker resolves the libraries that Qt 5 core itself needs in the same place.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
  " -Wl,-rpath-link,${WATCHDOG_SYSROOT}/usr/lib/${CROSS_TRIPLET}"
  " -Wl,-rpath-link,${WATCHDOG_SYSROOT}/lib/${CROSS_TRIPLET}")
