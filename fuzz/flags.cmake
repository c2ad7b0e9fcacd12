# Compiler flags of the fuzz build (VREL_FUZZ=ON), included before any
# library is defined so that every library is instrumented for libFuzzer's
# coverage feedback and runs under AddressSanitizer and UndefinedBehavior-
# Sanitizer. Only the targets in fuzz/ link libFuzzer's driver.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VREL_FUZZ needs clang with libFuzzer, e.g. -DCMAKE_CXX_COMPILER=clang++-16")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 declares std::expected only when __cpp_concepts reports
  # C++20's final value; clang before 19 reports an older one although it
  # compiles what <expected> needs.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
