# libFuzzer targets (preset "fuzz"; run them with `make fuzz` or `make fuzz-smoke`).
#
# Each `<name>_fuzz.cpp` sits beside the parser it exercises and becomes the executable
# `<name>_fuzz`, linked with the libraries; its seed corpus is tests/fuzz/<name>_fuzz/.
# The libraries are built with coverage instrumentation for the fuzzer, and with
# AddressSanitizer and UndefinedBehaviorSanitizer from ZARN_SANITIZE, so that undefined
# behaviour stops the run like a crash. Include after the libraries are defined.
option(ZARN_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT ZARN_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZARN_FUZZ needs clang: use the fuzz preset")
endif()
if(NOT ZARN_SANITIZE)
  message(FATAL_ERROR "ZARN_FUZZ needs ZARN_SANITIZE: a fuzzer without the sanitizers misses "
                      "most faults")
endif()

target_compile_options(zarn_fmt PRIVATE -fsanitize=fuzzer-no-link)
foreach(layer IN LISTS ZARN_LAYERS)
  target_compile_options(zarn_${layer} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()

set(_zarn_fuzz_sources)
foreach(layer IN LISTS ZARN_LAYERS)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*_fuzz.cpp)
  list(APPEND _zarn_fuzz_sources ${found})
endforeach()
add_custom_target(zarn_fuzz)
foreach(source IN LISTS _zarn_fuzz_sources)
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE zarn_app)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zarn_fuzz ${name})
endforeach()
