# Installs the unit files, naming the programs where this installation puts them.
# SAMPLER_SOURCE_DIR, SAMPLER_BINARY_DIR, SAMPLER_BINDIR and SAMPLER_UNITDIR come from the build.
foreach(program net-sampler isdn-sampler)
  file(READ "${SAMPLER_SOURCE_DIR}/systemd/${program}@.service.in" unit)
  string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/${SAMPLER_BINDIR}" unit "${unit}")
  file(WRITE "${SAMPLER_BINARY_DIR}/units/${program}@.service" "${unit}")
  file(INSTALL
    "${SAMPLER_SOURCE_DIR}/systemd/${program}.socket"
    "${SAMPLER_BINARY_DIR}/units/${program}@.service"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/${SAMPLER_UNITDIR}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
foreach(service sampler-prometheus sampler-record sampler-ship)
  file(READ "${SAMPLER_SOURCE_DIR}/systemd/${service}.service.in" unit)
  string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/${SAMPLER_BINDIR}" unit "${unit}")
  file(WRITE "${SAMPLER_BINARY_DIR}/units/${service}.service" "${unit}")
  file(INSTALL "${SAMPLER_BINARY_DIR}/units/${service}.service"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/${SAMPLER_UNITDIR}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
