# Every library comes from Debian packages installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
# Without the sanitizers the C libraries are linked from their archives:
# every command is a process of its own, and mapping and relocating a dozen
# shared objects was most of its start-up. fmt is compiled in (kyv_fmt) and
# `kyv` takes the C++ runtime from its archive too (src/CMakeLists.txt).
set(KYV_FIND_SUFFIXES ${CMAKE_FIND_LIBRARY_SUFFIXES})
if(NOT KYV_SANITIZE)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(NCURSESW REQUIRED IMPORTED_TARGET ncursesw)
set(CMAKE_FIND_LIBRARY_SUFFIXES ${KYV_FIND_SUFFIXES})
