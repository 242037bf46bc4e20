# Cross build for the device: 32-bit big-endian MIPS, Debian's
# g++-mips-linux-gnu. Binaries run here under qemu-mips, registered with
# binfmt_misc (./do does that), so tests can exec them directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_AR mips-linux-gnu-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB mips-linux-gnu-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP mips-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY mips-linux-gnu-objcopy CACHE FILEPATH "")
set(CMAKE_NM mips-linux-gnu-nm CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(TC_TARGET_BUILD ON CACHE BOOL "Optimise for the device: -Os and LTO")
