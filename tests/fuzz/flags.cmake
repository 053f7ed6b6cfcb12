# Compile flags of the fuzzing build (FUZZ=ON, clang only): every library gets libFuzzer's
# coverage instrumentation and AddressSanitizer+UBSan, so that the fuzz targets in this folder
# see the code they drive; only the targets themselves link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FUZZ=ON needs clang (CC=clang CXX=clang++)")
endif()
if(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "FUZZ=ON brings its own sanitizers: leave SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
