# Install rules and the Debian packages (CPack, one package per component):
#   coap-agent             /usr/bin/coap-agent, the systemd units (coap-agent.service and the
#                          template coap-agent@.service), the sample configuration
#                          /etc/coap-agent/agent.yaml (a conffile, mode 0600 root:root) and
#                          the empty key directory /etc/coap-agent/credentials/ (mode 0700)
#   coap-agent-simulators  /usr/bin/coap-device-sim and /usr/bin/coap-gateway-sim with their
#                          example files, for trying the agent without real devices
# scripts/package.sh builds them: cpack -G DEB in an optimised build folder.
include(GNUInstallDirs)

# Installing and packaging do not build the whole project first (the test programs take most
# of a build): build coap-agent, coap-device-sim and coap-gateway-sim, then install, as
# scripts/package.sh does.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(packaging_dir ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS coap-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
# The unit goes below the prefix (/usr/lib/systemd/system in the package; systemd also reads
# /usr/local/lib/systemd/system for a plain cmake --install).
# coap-agent@.service runs one more agent per instance (/etc/coap-agent/NAME.yaml).
install(FILES ${packaging_dir}/coap-agent.service ${packaging_dir}/coap-agent@.service
  DESTINATION lib/systemd/system COMPONENT agent)
# The configuration is always /etc/coap-agent/agent.yaml, the path the unit names. It holds
# the token: root reads it, and systemd hands the service a copy (LoadCredential). The key
# files go into /etc/coap-agent/credentials/, root only, handed over the same way.
install(DIRECTORY DESTINATION /etc/coap-agent COMPONENT agent)
# (An empty directory of the build tree copied, so that it takes the mode given.)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/credentials)
install(DIRECTORY ${CMAKE_BINARY_DIR}/packaging/credentials DESTINATION /etc/coap-agent
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT agent)
install(FILES ${packaging_dir}/agent.yaml DESTINATION /etc/coap-agent PERMISSIONS OWNER_READ OWNER_WRITE
  COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/coap-agent COMPONENT agent)

install(TARGETS coap-device-sim coap-gateway-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulators)
install(FILES ${CMAKE_SOURCE_DIR}/tools/devicesim/example-devices.yaml ${CMAKE_SOURCE_DIR}/tools/gatewaysim/example-scenario.yaml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/coap-agent-simulators/examples COMPONENT simulators)

# "v1.0.0-beta.1" is the Debian version "1.0.0~beta.1": a pre-release sorts before 1.0.0.
string(REGEX REPLACE "^v" "" package_version "${AGENT_VERSION}")
string(REPLACE "-" "~" package_version "${package_version}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coap-agent)
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_VENDOR "CoAP agent developers")
set(CPACK_PACKAGE_CONTACT "CoAP agent developers <coap-agent@localhost>")
# No package-wide summary: CPack would put it above each component's description, so that the
# simulators would carry the agent's. The first line of each description is its summary.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent simulators)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME coap-agent)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
  "CoAP agent: connects CoAP devices to an IoT gateway\n\
Bridges CoAP devices to an IoT gateway over gRPC (plain HTTP/2 or TLS).\n\
It speaks CoAP over UDP (RFC 7252) and over DTLS 1.2 with pre-shared keys or\n\
X.509 certificates, polls properties or observes them (Observe, RFC 7641) and\n\
moves large values block-wise (RFC 7959).\n\
Runs as the systemd service coap-agent.service, several agents as\n\
coap-agent@NAME.service; configure it in /etc/coap-agent/agent.yaml.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
  ${packaging_dir}/debian/conffiles ${packaging_dir}/debian/postinst ${packaging_dir}/debian/prerm
  ${packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SIMULATORS_PACKAGE_NAME coap-agent-simulators)
set(CPACK_COMPONENT_SIMULATORS_DESCRIPTION
  "Simulators for trying the CoAP agent: CoAP devices and an IoT gateway\nSimulated CoAP devices (coap-device-sim) and a simulated gateway (coap-gateway-sim) for trying\nand testing the CoAP agent without real devices or a real gateway.")

include(CPack)
