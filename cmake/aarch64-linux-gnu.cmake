# Cross build for 64-bit Arm with Debian's cross toolchain (crossbuild-essential-arm64)
# and the arm64 libraries of the multiarch folders; scripts/test-arm64.sh uses it
# inside its root. ctest and the build's own runs of the tool (the man page) go
# through qemu's user-mode emulator, which finds the arm64 loader in /lib.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
# The disassembler of the arm64 objects (the build's fused multiply-add check).
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "")
# The Debian architecture of the package built with it (CPack would ask dpkg,
# which answers for the build machine).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
