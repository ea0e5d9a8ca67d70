# Warnings and hardening shared by every target of ours (not by third-party code).
add_library(velmo_flags INTERFACE)
target_compile_options(velmo_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Woverloaded-virtual -Wsuggest-override -Wimplicit-fallthrough -Wmissing-declarations
  -fstack-protector-strong)
# g++ 12 reports false -Wrestrict overlaps inside libstdc++'s std::string concatenation at -O2
# (GCC bug 105329); the warning has no true positives in our code to lose.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velmo_flags INTERFACE -Wno-restrict)
endif()
if(VELMO_WERROR)
  target_compile_options(velmo_flags INTERFACE -Werror)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ENABLE_ASAN)
  target_compile_definitions(velmo_flags INTERFACE _FORTIFY_SOURCE=2)
endif()
target_link_options(velmo_flags INTERFACE -Wl,-z,relro -Wl,-z,now)

set(VELMO_SANITIZERS "")
if(ENABLE_ASAN)
  list(APPEND VELMO_SANITIZERS address)
endif()
if(ENABLE_UBSAN)
  list(APPEND VELMO_SANITIZERS undefined)
endif()
# clang 16 builds what libstdc++ 12's <expected> needs (conditionally trivial special members)
# but announces an older concepts level, for which the header leaves std::expected out.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
if(VELMO_BUILD_FUZZERS)
  # Coverage for libFuzzer in all our code; only the fuzz targets link its driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(VELMO_SANITIZERS)
  list(JOIN VELMO_SANITIZERS "," VELMO_SANITIZER_LIST)
  add_compile_options(-fsanitize=${VELMO_SANITIZER_LIST} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELMO_SANITIZER_LIST})
endif()

include(CheckPIESupported)
check_pie_supported()
