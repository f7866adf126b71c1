# Included by CMakeLists.txt for the Windows cross-build: the resources (version, event log
# message table, application manifest), the unit tests that run as Windows programs under Wine,
# and the installer.
enable_language(RC)
find_program(TESSARUNE_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
set(tessarune_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
# windmc writes the ids' header (for src/platform/event_log_windows.cpp) and a resource script with its
# binary message table; windres finds the table through the generated folder, one of the
# target's include directories.
add_custom_command(
  OUTPUT ${tessarune_generated}/tessarune_messages.h ${tessarune_generated}/tessarune_messages.rc
         ${tessarune_generated}/tessarune_messages_MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/windows/messages.mc
          ${tessarune_generated}/tessarune_messages.mc
  COMMAND ${TESSARUNE_WINDMC} -b -h ${tessarune_generated} -r ${tessarune_generated}
          ${tessarune_generated}/tessarune_messages.mc
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/messages.mc
  COMMENT "Building the event log message table"
  VERBATIM)
target_sources(tessarune_core PRIVATE ${tessarune_generated}/tessarune_messages.h)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/tessarune.exe.manifest.in
  ${tessarune_generated}/tessarune.exe.manifest @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/tessarune.rc.in
  ${tessarune_generated}/tessarune.rc @ONLY)
set_source_files_properties(${tessarune_generated}/tessarune.rc PROPERTIES OBJECT_DEPENDS
  ${tessarune_generated}/tessarune.exe.manifest)
target_sources(tessarune PRIVATE ${tessarune_generated}/tessarune.rc
  ${tessarune_generated}/tessarune_messages.rc)

# Authenticode signing (packaging/windows/sign.sh) of what ships: the MSI and the stripped
# tessarune.exe inside it (build-msi.sh signs both; the build tree's tessarune.exe keeps its debug
# information and stays unsigned). The PKCS#12 file and the time-stamp server are taken from the
# environment when CMake runs, the password when the build signs, so that it never lands in the
# build files. The stamp changes only with the certificate, so that configuring with another one
# (or none) builds the MSI again.
set(tessarune_sign_pkcs12 "$ENV{TESSARUNE_SIGN_PKCS12}")
set(tessarune_sign_timestamp "$ENV{TESSARUNE_SIGN_TIMESTAMP_URL}")
if(tessarune_sign_pkcs12)
  message(STATUS "Authenticode: tessarune.msi and its tessarune.exe signed with ${tessarune_sign_pkcs12}")
else()
  message(STATUS "Authenticode: unsigned (set TESSARUNE_SIGN_PKCS12 and TESSARUNE_SIGN_PASSWORD to sign)")
endif()
file(CONFIGURE OUTPUT ${tessarune_generated}/signing.txt
  CONTENT "${tessarune_sign_pkcs12}\n${tessarune_sign_timestamp}\n")

if(TESSARUNE_TESTS)
  enable_testing()
  find_package(GTest CONFIG REQUIRED)
  # The same unit tests as on Linux, picked by the same rule: *_linux_test.cpp (the site tools'
  # and the systemd host's, Linux programs and interfaces) stays out, *_windows_test.cpp comes in
  # (the log file's sharing and roll, the wide paths, the console, the event log, TLS against
  # Schannel). A portable case that drives an interface only Linux has (TZ rules, setrlimit,
  # /proc, inotify's queue limit, POSIX file modes) or a Linux program (tinyproxy, the openssl
  # tool and an OpenSSL server) skips here with its reason; tests/support's *_windows.cpp files
  # stand in for the rest. The e2e and soak suites run against tessarune.exe through their
  # launcher in the Windows phase.
  tessarune_unit_test_sources(tessarune_test_sources)
  add_executable(tessarune_tests ${tessarune_test_sources})
  target_compile_options(tessarune_tests PRIVATE ${tessarune_warnings})
  target_include_directories(tessarune_tests PRIVATE tests)
  target_link_libraries(tessarune_tests PRIVATE tessarune_core tessarune_httplib
    GTest::gmock GTest::gtest_main)
  # A few Wine starts, not one a test case (a second each): the program as three processes, each
  # a third of the cases (Google Test's shards), run at once (tests/windows/run.sh), since most
  # cases wait on sockets and timers rather than compute. Each shard's report is GTEST_OUTPUT
  # (without its suffix, as run.sh sets it) and "-N.xml".
  set(tessarune_unit_shards 3)
  math(EXPR tessarune_last_shard "${tessarune_unit_shards} - 1")
  foreach(shard RANGE ${tessarune_last_shard})
    add_test(NAME windows_unit_tests_${shard} COMMAND tessarune_tests --gtest_brief=1)
    set_tests_properties(windows_unit_tests_${shard} PROPERTIES TIMEOUT 900 LABELS windows
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${tessarune_unit_shards};GTEST_SHARD_INDEX=${shard}"
      ENVIRONMENT_MODIFICATION "GTEST_OUTPUT=string_append:-${shard}.xml")
  endforeach()
endif()

# The installer, built with every build when Debian's wixl and msibuild are there.
find_program(TESSARUNE_WIXL wixl)
find_program(TESSARUNE_MSIBUILD msibuild)
if(TESSARUNE_WIXL AND TESSARUNE_MSIBUILD)
  file(GLOB tessarune_msi_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/*)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tessarune.msi
    COMMAND ${CMAKE_COMMAND} -E env TESSARUNE_SIGN_PKCS12=${tessarune_sign_pkcs12}
            TESSARUNE_SIGN_TIMESTAMP_URL=${tessarune_sign_timestamp}
            bash ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh $<TARGET_FILE:tessarune>
            ${PROJECT_VERSION} ${CMAKE_CURRENT_BINARY_DIR}/tessarune.msi
    DEPENDS tessarune ${tessarune_msi_inputs} ${PROJECT_SOURCE_DIR}/examples/zefdef.xml
            ${tessarune_generated}/signing.txt
    COMMENT "Building tessarune.msi"
    VERBATIM)
  add_custom_target(msi ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/tessarune.msi)
endif()
