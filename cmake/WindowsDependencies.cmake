# The Windows build's libraries, under the same target names as Linux's packages give.
#  - Header-only: Asio, fmt, spdlog, nlohmann-json and tl::expected from the installed Debian
#    packages. Only their own folders are linked into one include folder: adding
#    /usr/include itself would put Linux's C library headers in front of mingw's.
#  - Compiled: zlib, Expat, libcurl (Schannel) and GoogleTest from scripts/build-windows-deps.sh,
#    found through TESSARUNE_WINDOWS_DEPS (the toolchain file puts it on the search path), and
#    cpp-httplib's single header from the same script (Debian's is split for a Linux library).
#  - libmicrohttpd, the status listener's server, static from the same script.
if(NOT TESSARUNE_WINDOWS_DEPS)
  message(FATAL_ERROR "Set TESSARUNE_WINDOWS_DEPS to the prefix scripts/build-windows-deps.sh printed")
endif()

set(tessarune_host_headers ${CMAKE_CURRENT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${tessarune_host_headers})
foreach(entry asio asio.hpp fmt spdlog nlohmann tl)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${tessarune_host_headers}/${entry} SYMBOLIC)
endforeach()

add_library(tessarune_header_only INTERFACE)
target_include_directories(tessarune_header_only SYSTEM INTERFACE ${tessarune_host_headers})

# Debian's spdlog is configured for the external fmt; both are used in their header-only modes.
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE tessarune_header_only)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE tessarune_header_only)
add_library(tl::expected INTERFACE IMPORTED)
target_link_libraries(tl::expected INTERFACE tessarune_header_only)
find_package(ZLIB REQUIRED)
# As Debian builds it: with gzip, which the tests' recording back end answers with.
add_library(tessarune_httplib INTERFACE)
target_link_libraries(tessarune_httplib INTERFACE tessarune_header_only ZLIB::ZLIB ws2_32)
target_include_directories(tessarune_httplib SYSTEM INTERFACE ${TESSARUNE_WINDOWS_DEPS}/include)
target_compile_definitions(tessarune_httplib INTERFACE CPPHTTPLIB_ZLIB_SUPPORT)
add_library(tessarune_microhttpd INTERFACE)
target_include_directories(tessarune_microhttpd SYSTEM INTERFACE ${TESSARUNE_WINDOWS_DEPS}/include)
target_link_libraries(tessarune_microhttpd INTERFACE ${TESSARUNE_WINDOWS_DEPS}/lib/libmicrohttpd.a
  ws2_32)
find_package(CURL CONFIG REQUIRED)
find_package(expat CONFIG REQUIRED)
add_library(EXPAT::EXPAT INTERFACE IMPORTED)
target_link_libraries(EXPAT::EXPAT INTERFACE expat::expat)
target_compile_definitions(EXPAT::EXPAT INTERFACE XML_STATIC)

# Winsock with its extensions (AcceptEx), the service control manager, Schannel's helpers, and
# the wide command line's parser.
set(tessarune_platform_libraries ws2_32 mswsock advapi32 crypt32 secur32 bcrypt shell32)
set(tessarune_platform_definitions WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  CURL_STATICLIB)
