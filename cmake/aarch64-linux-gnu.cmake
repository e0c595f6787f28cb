# Cross build for 64-bit Arm Linux (glibc) from a Debian machine with crossbuild-essential-arm64 and
# the arm64 -dev packages installed through multiarch (scripts/install-cross-deps.sh).
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The tests run under qemu-user: CMAKE_CROSSCOMPILING_EMULATOR makes ctest (and test discovery) start
# every executable through it (or run one by hand: qemu-aarch64-static build-aarch64/tests/...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's multiarch layout: the arm64 libraries live in /usr/lib/aarch64-linux-gnu and share
# /usr/include with the build machine's, so the root is / and the architecture picks the directory.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No -L /usr/aarch64-linux-gnu: the programs link the multiarch libraries, whose C library must be
# run by its own loader (/lib/ld-linux-aarch64.so.1 of libc6:arm64). The cross toolchain's loader
# in /usr/aarch64-linux-gnu comes from another build of glibc, and with the multiarch libc.so.6
# threads spin forever in it.
find_program(KOVRA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KOVRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOVRA_QEMU_AARCH64})
endif()
