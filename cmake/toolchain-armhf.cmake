# Cross build for 32-bit ARM (arm-linux-gnueabihf) on a Debian machine with multiarch:
#   dpkg --add-architecture armhf
#   apt-get install crossbuild-essential-armhf qemu-user libstdc++6:armhf \
#     libcurl4-openssl-dev:armhf libssl-dev:armhf zlib1g-dev:armhf libmosquitto-dev:armhf \
#     libgtest-dev:armhf ...
# (scripts/install-deps armhf does this).
set(SPEAKD_CROSS_TRIPLET arm-linux-gnueabihf)
set(SPEAKD_CROSS_PROCESSOR arm)
set(SPEAKD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
