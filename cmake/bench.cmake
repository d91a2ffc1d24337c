# Dependencies of the benchmarks only. speexdsp's resampler is the reference that
# audio/convert_bench.cpp times the capture conversion against (Debian libspeexdsp-dev).
# Include after the zarn_bench target has been created.
if(TARGET zarn_bench)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
  target_link_libraries(zarn_bench PRIVATE PkgConfig::SPEEXDSP)
endif()
