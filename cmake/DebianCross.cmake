# The common part of the cross toolchain files for Debian's cross compilers with multiarch. The
# toolchain file sets, before including this one:
#   SPEAKD_CROSS_TRIPLET    the GNU triplet, e.g. aarch64-linux-gnu
#   SPEAKD_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR, e.g. aarch64
#   SPEAKD_CROSS_QEMU       the user-mode emulator that runs the test programs, e.g. qemu-aarch64
# The target's libraries are the :ARCH packages under /usr/lib/<triplet>; headers shared by every
# architecture stay in /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SPEAKD_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${SPEAKD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SPEAKD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SPEAKD_CROSS_TRIPLET})

# Test programs run under user-mode emulation, plain "qemu-ARCH" without -L: the binaries ask for
# the target's loader under /lib, which libc6:ARCH installs together with the libc it matches, and
# that loader finds the :ARCH libraries in their multiarch directories. Pointing qemu at the cross
# toolchain's own libc (-L /usr/<triplet>) mixes two libcs and crashes threads.
# A build without tests (the packages) needs no emulator: the top-level CMakeLists refuses tests
# without one.
find_program(SPEAKD_QEMU ${SPEAKD_CROSS_QEMU})
if(SPEAKD_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SPEAKD_QEMU})
endif()

# pkg-config must only see the target's .pc files. Some of them (libmosquitto's) name plain
# /usr/lib as their libdir: CMake's pkg_check_modules then finds the library in
# /usr/lib/<triplet>, the CMAKE_LIBRARY_ARCHITECTURE subdirectory of that hint.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${SPEAKD_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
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
