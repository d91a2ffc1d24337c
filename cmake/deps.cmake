# Header-only dependencies live in the host's /usr/include. The mingw build must not
# search that folder as a whole (glibc headers), so both builds see them through a
# folder of links made here.
set(ZARN_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty_include)
file(MAKE_DIRECTORY ${ZARN_THIRDPARTY_INCLUDE})
foreach(entry asio asio.hpp fmt nlohmann)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/bootstrap")
  endif()
  if(NOT EXISTS ${ZARN_THIRDPARTY_INCLUDE}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${ZARN_THIRDPARTY_INCLUDE}/${entry} SYMBOLIC)
  endif()
endforeach()

if(WIN32)
  # Every file that includes <windows.h> gets the lean headers and no min/max macros.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
  set(ZARN_SYSTEM_LIBS)
  set(ZARN_PLATFORM_LIBS ole32 oleaut32 uuid winhttp crypt32 secur32 bcrypt wtsapi32 userenv
      shell32 advapi32 user32 ws2_32 mswsock propsys ntdll z)
else()
  find_package(Threads REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
  set(ZARN_SYSTEM_LIBS Threads::Threads)
  set(ZARN_PLATFORM_LIBS OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
endif()
