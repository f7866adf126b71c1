# Turns Debian's ca-certificates bundle into a source file, so the trust store travels inside the
# binary and the machine's /etc/ssl is never consulted at run time.
set(TESSARUNE_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of root certificates compiled into the program")
if(NOT EXISTS "${TESSARUNE_CA_BUNDLE}")
  message(FATAL_ERROR "No CA bundle at ${TESSARUNE_CA_BUNDLE}: install the ca-certificates package")
endif()
set(TESSARUNE_CA_BUNDLE_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/generated/ca_bundle.cpp")
add_custom_command(
  OUTPUT "${TESSARUNE_CA_BUNDLE_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" -DINPUT=${TESSARUNE_CA_BUNDLE} -DOUTPUT=${TESSARUNE_CA_BUNDLE_SOURCE}
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/GenerateCaBundle.cmake"
  DEPENDS "${TESSARUNE_CA_BUNDLE}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/GenerateCaBundle.cmake"
  COMMENT "Embedding root certificates from ${TESSARUNE_CA_BUNDLE}"
  VERBATIM)
