# Cross build for 32-bit ARM (arm-linux-gnueabihf) on a Debian 12 machine with multiarch:
#   dpkg --add-architecture armhf
#   apt-get install crossbuild-essential-armhf qemu-user libstdc++6:armhf \
#     libcurl4-openssl-dev:armhf libssl-dev:armhf zlib1g-dev:armhf libgtest-dev:armhf ...
# (scripts/install-deps armhf does this). The target's libraries are the :armhf packages under
# /usr/lib/arm-linux-gnueabihf; headers shared by every architecture stay in /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Test programs run under user-mode emulation. Plain qemu-arm: the binaries ask for the loader
# /lib/ld-linux-armhf.so.3, which libc6:armhf installs together with the libc it matches, and that
# loader finds the :armhf libraries in their multiarch directories. Pointing qemu at the cross
# toolchain's own libc (-L /usr/arm-linux-gnueabihf) mixes two libcs and crashes threads.
find_program(SPEAKD_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SPEAKD_QEMU_ARM})

# pkg-config must only see the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Boost is used header-only: its headers and CMake package do not depend on the architecture, but
# Debian files the package under the build machine's multiarch directory.
if(NOT DEFINED Boost_DIR)
  file(GLOB _speakd_boost_dirs "/usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu*/cmake/Boost-*")
  if(_speakd_boost_dirs)
    list(GET _speakd_boost_dirs 0 _speakd_boost_dir)
    set(Boost_DIR "${_speakd_boost_dir}" CACHE PATH "Boost's CMake package (header-only use)")
  endif()
endif()
