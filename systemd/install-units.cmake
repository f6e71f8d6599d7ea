# Installs the unit files, naming the program where this installation puts it.
# SAMPLER_SOURCE_DIR, SAMPLER_BINARY_DIR, SAMPLER_BINDIR and SAMPLER_UNITDIR come from the build.
file(READ "${SAMPLER_SOURCE_DIR}/systemd/net-sampler@.service.in" unit)
string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/${SAMPLER_BINDIR}" unit "${unit}")
file(WRITE "${SAMPLER_BINARY_DIR}/units/net-sampler@.service" "${unit}")
file(INSTALL
  "${SAMPLER_SOURCE_DIR}/systemd/net-sampler.socket"
  "${SAMPLER_BINARY_DIR}/units/net-sampler@.service"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${SAMPLER_UNITDIR}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
