# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu. The test binaries run
# under qemu-aarch64, which finds the target's loader and libraries under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PLOG_TARGET_TRIPLE aarch64-linux-gnu)
set(PLOG_TARGET_SYSROOT /usr/${PLOG_TARGET_TRIPLE} CACHE PATH "The target's libraries and loader")

set(CMAKE_C_COMPILER ${PLOG_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PLOG_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${PLOG_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run every target binary through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${PLOG_TARGET_SYSROOT})
