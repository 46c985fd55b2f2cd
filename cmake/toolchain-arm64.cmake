# Cross build for 64-bit ARM (aarch64-linux-gnu) on a Debian machine with multiarch:
#   dpkg --add-architecture arm64
#   apt-get install crossbuild-essential-arm64 qemu-user libstdc++6:arm64 \
#     libcurl4-openssl-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libmosquitto-dev:arm64 \
#     libgtest-dev:arm64 ...
# (scripts/install-deps arm64 does this).
set(SPEAKD_CROSS_TRIPLET aarch64-linux-gnu)
set(SPEAKD_CROSS_PROCESSOR aarch64)
set(SPEAKD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
