# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler, against the arm64 libraries
# that multiarch installs beside the host's (scripts/build-arm64-root makes such a root). Qt's
# moc, rcc and uic are the host's own: the arm64 Qt packages name them by their shared path.
# Built programs and tests run under qemu-user, started explicitly, never through binfmt_misc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# pkg-config reads the arm64 libraries' .pc files (libsystemd-dev:arm64's), not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${_triplet}/pkgconfig:/usr/share/pkgconfig)
