# Every third-party dependency, found once. All come from Debian packages listed in
# scripts/packages.txt. Imported targets are named vb::<name>.

include_guard(GLOBAL)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

function(_vb_pkg name module)
  pkg_check_modules(VBPKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(vb::${name} ALIAS PkgConfig::VBPKG_${name})
endfunction()

# The kits' dependencies (needed in every build, the fuzzing build included).
_vb_pkg(jsoncpp jsoncpp)
_vb_pkg(uv libuv)
# lwIP's include folder holds headers named like system ones (e.g. "arch/cc.h"); link vb::lwip
# PRIVATE, and only from the user-space TCP engine.
_vb_pkg(lwip lwip)

# The application's (the fuzzing build compiles the whole tree too).
find_package(GTest REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets DBus Test Concurrent)
_vb_pkg(sqlite3 sqlite3)
_vb_pkg(httplib cpp-httplib)
_vb_pkg(vlc libvlc)
_vb_pkg(qrencode libqrencode)
_vb_pkg(zbar zbar)
_vb_pkg(avahi avahi-client)
_vb_pkg(dbus dbus-1)
_vb_pkg(minizip minizip)
_vb_pkg(zlib zlib)
_vb_pkg(expat expat)
_vb_pkg(icu icu-uc)
if(VB_BENCH AND NOT VB_FUZZ)
  find_package(benchmark REQUIRED)
endif()
