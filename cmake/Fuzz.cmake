# The libFuzzer build (KYV_FUZZ, clang): the libraries are compiled with
# the fuzzer's coverage hooks and the sanitizers, and each target in
# tests/fuzz links the libraries it reads with, so that it calls a reader
# exactly as the product does.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KYV_FUZZ needs clang (scripts/fuzz-record picks the one scripts/install-deps installs)")
endif()
set(KYV_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
add_compile_options(-fsanitize=fuzzer-no-link ${KYV_FUZZ_SANITIZE} -fno-omit-frame-pointer
                    -Wno-unknown-warning-option)
# libstdc++ 12 offers <expected> only to a compiler that claims the whole
# of C++20's concepts; clang 16 has what it uses (conditionally trivial
# special members) but still claims the older level.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
endif()
add_link_options(${KYV_FUZZ_SANITIZE})
