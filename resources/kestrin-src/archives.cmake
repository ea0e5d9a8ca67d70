# The agent runtime that ships in the bundle: two deterministic archives packed from
# resources/kestrin-src into `Contents/Resources/Kestrin`, and the pins the application compiles
# in, with the SHA-256 of those very archives.
set(VELMO_KESTRIN_VERSION "0.2.12")
set(VELMO_KESTRIN_COMMIT "a357c65536ba89669422977d6f7daf9aa0d17e73")
set(VELMO_KESTRIN_OVERLAY_VERSION "0.2.12-velmo.11")
set(VELMO_KESTRIN_PROFILE "velmo-macos-core-v1")

set(VELMO_KESTRIN_SRC ${CMAKE_SOURCE_DIR}/resources/kestrin-src)
set(VELMO_KESTRIN_OUT "${VELMO_RESOURCES_DIR}/Kestrin")
set(VELMO_KESTRIN_BASE
  "${VELMO_KESTRIN_OUT}/kestrin-v${VELMO_KESTRIN_VERSION}-velmo-core-darwin-arm64.tar.gz")
set(VELMO_KESTRIN_OVERLAY
  "${VELMO_KESTRIN_OUT}/kestrin-cli-v${VELMO_KESTRIN_OVERLAY_VERSION}-package-dist.tar.gz")
set(VELMO_KESTRIN_PINS ${CMAKE_BINARY_DIR}/generated/runtime_pins.cpp)
file(MAKE_DIRECTORY "${VELMO_KESTRIN_OUT}" ${CMAKE_BINARY_DIR}/generated)

add_executable(velmo-pack ${CMAKE_SOURCE_DIR}/tools/pack/pack_archive.cpp)
target_link_libraries(velmo-pack PRIVATE velmo_core)

file(GLOB_RECURSE VELMO_KESTRIN_BASE_FILES CONFIGURE_DEPENDS ${VELMO_KESTRIN_SRC}/base/*)
file(GLOB_RECURSE VELMO_KESTRIN_OVERLAY_FILES CONFIGURE_DEPENDS ${VELMO_KESTRIN_SRC}/overlay/*)
add_custom_command(
  OUTPUT "${VELMO_KESTRIN_BASE}"
  COMMAND velmo-pack archive ${VELMO_KESTRIN_SRC}/base "${VELMO_KESTRIN_BASE}"
  DEPENDS velmo-pack ${VELMO_KESTRIN_BASE_FILES}
  COMMENT "Packing the base runtime archive"
  VERBATIM)
add_custom_command(
  OUTPUT "${VELMO_KESTRIN_OVERLAY}"
  COMMAND velmo-pack archive ${VELMO_KESTRIN_SRC}/overlay "${VELMO_KESTRIN_OVERLAY}"
  DEPENDS velmo-pack ${VELMO_KESTRIN_OVERLAY_FILES}
  COMMENT "Packing the runtime overlay archive"
  VERBATIM)
add_custom_command(
  OUTPUT ${VELMO_KESTRIN_PINS}
  COMMAND velmo-pack pins "${VELMO_KESTRIN_BASE}" "${VELMO_KESTRIN_OVERLAY}"
    ${VELMO_KESTRIN_VERSION} ${VELMO_KESTRIN_COMMIT} ${VELMO_KESTRIN_OVERLAY_VERSION}
    ${VELMO_KESTRIN_PROFILE} ${VELMO_KESTRIN_PINS}
  DEPENDS velmo-pack "${VELMO_KESTRIN_BASE}" "${VELMO_KESTRIN_OVERLAY}"
  COMMENT "Pinning the runtime archives"
  VERBATIM)
target_sources(velmo_runtime PRIVATE ${VELMO_KESTRIN_PINS})
velmo_bundle_files("${VELMO_KESTRIN_BASE}" "${VELMO_KESTRIN_OVERLAY}")
