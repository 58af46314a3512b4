# Debian packages of the install components (VekInstall.cmake), by CPack:
#   cpack --config build/CPackConfig.cmake -B build/packages
# (scripts/package does that and checks the packages). One package per
# component; the run-time libraries one per SONAME, as Debian names them.
# Dependencies on Debian's libraries (Boost, the C++ runtime, OpenSSL) come
# from dpkg-shlibdeps; those between these packages are named, with the
# exact version, since dpkg-shlibdeps cannot see packages not installed.
set(VEK_PACKAGE_MAINTAINER "devlink maintainers <devlink-maintainers@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME devlink)
set(CPACK_PACKAGE_VENDOR "devlink")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR under the prefix /usr: the pkg-config files, written
# at install time, then name /usr, and the service's files outside /usr land
# where they belong.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL svcommon executor devlink dev svcommon_dev)
if(VEK_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds this tree's own libraries (it then finds no
# package for them, hence the named dependencies below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/svcommon ${CMAKE_BINARY_DIR}/executor
  ${CMAKE_BINARY_DIR}/devlink/api)
# The library packages get their shlibs file and the ldconfig trigger from
# vek_deb_package (CPack's own would call ldconfig from maintainer scripts).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's own ldconfig scripts go again (the triggers above do the work).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package/drop_ldconfig_scripts.cmake)

set(_v "(= ${PROJECT_VERSION})")
# vek_deb_package(component package section depends synopsis description
#                 [library])  with the SONAME's library name for a run-time
# library package.
macro(vek_deb_package component package section depends synopsis description)
  string(TOUPPER ${component} _c)
  if(${ARGC} GREATER 6)
    set(_control ${CMAKE_BINARY_DIR}/package/${component})
    file(WRITE ${_control}/shlibs "${ARGV6} ${PROJECT_VERSION_MAJOR} ${package} ${_v}\n")
    file(WRITE ${_control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_${_c}_PACKAGE_CONTROL_EXTRA ${_control}/shlibs ${_control}/triggers)
  endif()
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${_c}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS "${depends}")
  set(CPACK_COMPONENT_${_c}_DESCRIPTION "${synopsis}\n${description}")
  # Every Debian package carries its copyright and changelog.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endmacro()

vek_deb_package(svcommon libsvcommon1 libs ""
  "common services library of the surveillance server suite"
  "The suite's log set-up, INI reader and writer, global settings and server
information, block packets, process, time and token utilities." libsvcommon)
vek_deb_package(executor libvek-business1 libs ""
  "task executor of the surveillance server suite"
  "Runs the business commands that devlink's device sessions submit." libvek_business)
vek_deb_package(devlink libdevlink1 libs "libsvcommon1 ${_v}, libvek-business1 ${_v}"
  "device-access library for mobile video recorders"
  "A host server loads libdevlink, calls its C interface VEK_NetDevice_*,
receives every device event as JSON through one callback and every media
frame or file chunk through another." libdevlink)
vek_deb_package(dev libdevlink-dev libdevel "libdevlink1 ${_v}"
  "development files of devlink"
  "The C header devlink/vek_netdevice.h, the CMake package (find_package
devlink, target devlink::devlink), the pkg-config file devlink.pc, the API
reference in /usr/share/doc/libdevlink-dev/html and a host in C in
/usr/share/doc/libdevlink-dev/examples/c-host.")
vek_deb_package(svcommon_dev libsvcommon-dev libdevel
  "libsvcommon1 ${_v}, libboost-log-dev, libboost-thread-dev, libboost-system-dev"
  "development files of svcommon"
  "The C++ headers of svcommon, its CMake package (find_package svcommon,
target svcommon::svcommon) and the pkg-config file svcommon.pc.")
if(VEK_BUILD_TOOLS)
  # The RTSP output's pipelines: appsrc (base), the RTP payloaders (good).
  vek_deb_package(tools devlink-tools net
    "libdevlink1 ${_v}, libsvcommon1 ${_v}, adduser, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good"
    "reference host and device simulator of devlink"
    "devlink-gateway starts devlink on a port, writes every device event as a
JSON line and runs commands read on standard input or from an MQTT broker;
devlink-gateway.service runs it as its own user, configured from
/etc/devlink (not enabled until the administrator does). devlink-sim
simulates a fleet of recorders against a devlink server, with a test clip
and picture. A Grafana dashboard and Prometheus alert rules watch the
gateway's metrics.")
  # The service's maintainer scripts (its user, its directories) and its
  # configuration files.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/tools/gateway/service/postinst
    ${PROJECT_SOURCE_DIR}/tools/gateway/service/prerm ${PROJECT_SOURCE_DIR}/tools/gateway/service/postrm
    ${PROJECT_SOURCE_DIR}/tools/gateway/service/conffiles)
endif()

# The changelog, compressed as Debian wants it (no name or time inside).
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/changelog ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/package/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/changelog.gz RESULT_VARIABLE _gz)
if(NOT _gz EQUAL 0)
  message(FATAL_ERROR "gzip failed on the package changelog")
endif()

include(CPack)
