# Installs the unit files of packaging/units, naming the programs where this installation puts
# them: UNIT from systemd/UNIT.in or systemd/UNIT, and for a socket NAME.socket also the
# service of its connections, systemd/NAME@.service.in.
# SAMPLER_SOURCE_DIR, SAMPLER_BINARY_DIR, SAMPLER_BINDIR, SAMPLER_UNITDIR and SAMPLER_UNITS
# come from the build. The units made from their .in files are written in a folder of this
# installation's own, so that two installations at once (two cpack runs) never read each
# other's half-written file.
string(RANDOM LENGTH 16 tag)
set(made "${SAMPLER_BINARY_DIR}/units/install-${tag}")
set(units ${SAMPLER_UNITS})
foreach(unit ${SAMPLER_UNITS})
  if(unit MATCHES "^(.*)\\.socket$")
    list(APPEND units "${CMAKE_MATCH_1}@.service")
  endif()
endforeach()
foreach(unit ${units})
  set(source "${SAMPLER_SOURCE_DIR}/systemd/${unit}")
  if(EXISTS "${source}.in")
    file(READ "${source}.in" text)
    string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/${SAMPLER_BINDIR}" text "${text}")
    set(source "${made}/${unit}")
    file(WRITE "${source}" "${text}")
  elseif(NOT EXISTS "${source}")
    message(FATAL_ERROR "packaging/units names ${unit}, but systemd/ has neither ${unit} nor ${unit}.in")
  endif()
  file(INSTALL "${source}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${SAMPLER_UNITDIR}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(REMOVE_RECURSE "${made}")
