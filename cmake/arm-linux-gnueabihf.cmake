# Cross build for the site controller: 32-bit ARM Linux, hard-float ABI, with
# Debian's arm-linux-gnueabihf toolchain and the armhf -dev packages of the
# dependencies (multiarch, under /usr/lib/arm-linux-gnueabihf).
# Test programs run under qemu-arm. Their loader and C library are the armhf
# packages' own (libc6:armhf, installed with the -dev packages into the multiarch
# root), not the cross toolchain's copy under /usr/arm-linux-gnueabihf: with that
# older build a forked child dies with SIGSEGV under qemu-arm right after fork(),
# which breaks death tests and anything that starts a helper process.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(ZEMP_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ZEMP_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEMP_ARM_TRIPLE}-g++)
set(ZEMP_ARM_SYSROOT / CACHE PATH "Where qemu-arm finds the target's loader and C library")

# A float or double reached through a pointer that is not aligned to its size
# faults on this target (VLDR/VSTR). Any cast that raises the alignment a
# pointer claims is an error here, on top of -Waddress-of-packed-member.
set(CMAKE_C_FLAGS_INIT "-Wcast-align=strict")
set(CMAKE_CXX_FLAGS_INIT "-Wcast-align=strict")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${ZEMP_ARM_SYSROOT})
endif()
