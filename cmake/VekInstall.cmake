# Installation of the SDK and the programs, by component:
#   svcommon, executor, devlink  the run-time libraries (svcommon's rules are
#                                in svcommon/CMakeLists.txt)
#   dev                          devlink's C header, the unversioned library
#                                link, its CMake package and devlink.pc
#   svcommon_dev                 the same for svcommon (its C++ headers need
#                                Boost's, which a devlink host does not)
#   tools                        devlink-gateway and devlink-sim
# Everything is installed by target, so files added to a library are picked
# up without touching this file. The CPack set-up (VekPackage.cmake) turns
# each component into a Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DEVLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/devlink)

# The installed library finds svcommon and the executor beside itself, and
# the programs find the libraries from bin/, wherever the prefix lies. So a
# host links libdevlink alone: the library brings what it needs at run time
# (and the linker finds it there too).
file(RELATIVE_PATH _vek_bin_to_lib
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(devlink PROPERTIES INSTALL_RPATH "$ORIGIN")

# The task executor's headers stay private: only its run-time library ships.
install(TARGETS vek_business
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT executor NAMELINK_SKIP)
install(TARGETS devlink EXPORT devlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devlink NAMELINK_COMPONENT dev)
# The public header's directory, so a header added there ships too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/devlink/include/devlink
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
target_include_directories(devlink INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(EXPORT devlinkTargets NAMESPACE devlink:: DESTINATION ${DEVLINK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/devlinkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/devlinkConfig.cmake
  INSTALL_DESTINATION ${DEVLINK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/devlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/devlinkConfig.cmake ${CMAKE_BINARY_DIR}/devlinkConfigVersion.cmake
  DESTINATION ${DEVLINK_CMAKE_DIR} COMPONENT dev)

# pkg-config files with the prefix they are installed under (the packages:
# /usr), written at install time, so their flags are plain paths that
# pkg-config drops for the system's own directories.
set(_vek_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(_pc devlink:dev svcommon:svcommon_dev)
  string(REPLACE ":" ";" _pc "${_pc}")
  list(GET _pc 0 _name)
  list(GET _pc 1 _component)
  set(VEK_PC_PREFIX "@VEK_PC_PREFIX@")  # kept for the install step
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${_name}.pc.in ${CMAKE_BINARY_DIR}/pc/${_name}.pc.in @ONLY)
  install(CODE "set(VEK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${CMAKE_BINARY_DIR}/pc/${_name}.pc.in\" \"${CMAKE_BINARY_DIR}/pc/${_name}.pc\" @ONLY)"
    COMPONENT ${_component})
  install(FILES ${CMAKE_BINARY_DIR}/pc/${_name}.pc DESTINATION ${_vek_pc_dir} COMPONENT ${_component})
endforeach()

# The C example, with both its builds, beside the API reference (docs/).
install(FILES ${PROJECT_SOURCE_DIR}/examples/c-host/c_host.c ${PROJECT_SOURCE_DIR}/examples/c-host/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/examples/c-host/Makefile ${PROJECT_SOURCE_DIR}/examples/c-host/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdevlink-dev/examples/c-host COMPONENT dev)

if(VEK_BUILD_TOOLS)
  set_target_properties(devlink-gateway devlink-sim PROPERTIES INSTALL_RPATH "$ORIGIN/${_vek_bin_to_lib}")
  install(TARGETS devlink-gateway devlink-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

  # Man pages made from the programs' own --help by help2man.
  find_program(VEK_HELP2MAN help2man)
  if(VEK_HELP2MAN)
    set(_vek_man_pages "")
    foreach(_prog devlink-gateway:gateway devlink-sim:sim)
      string(REPLACE ":" ";" _prog "${_prog}")
      list(GET _prog 0 _name)
      list(GET _prog 1 _dir)
      if(_name STREQUAL "devlink-gateway")
        set(_what "reference host of devlink: device events as JSON lines, commands from stdin or MQTT")
      else()
        set(_what "a fleet of simulated mobile video recorders against a devlink server")
      endif()
      set(_include ${PROJECT_SOURCE_DIR}/tools/${_dir}/${_name}.h2m)
      set(_page ${CMAKE_BINARY_DIR}/man/${_name}.1)
      add_custom_command(OUTPUT ${_page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${VEK_HELP2MAN} --no-info --no-discard-stderr --section=1
                --version-string=${PROJECT_VERSION} --name=${_what} --include=${_include}
                --output=${_page} $<TARGET_FILE:${_name}>
        COMMAND gzip -9nf ${_page}
        DEPENDS ${_name} ${_include}
        COMMENT "Man page of ${_name}"
        VERBATIM)
      list(APPEND _vek_man_pages ${_page}.gz)
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${_vek_man_pages})
    install(FILES ${_vek_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  else()
    message(STATUS "help2man not found: no man pages (scripts/deps installs it)")
  endif()

  # What the simulator streams and sends, and what watches the gateway.
  if(VEK_TEST_MEDIA)
    install(FILES ${VEK_TEST_CLIP_10S} ${VEK_TEST_PICTURE} ${VEK_TEST_TALK}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/devlink-tools/media COMPONENT tools)
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/gateway/monitoring/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/devlink-tools/monitoring COMPONENT tools)

  # The service: outside the prefix, so only in the package or an install of
  # the tools component alone (never in a plain `cmake --install --prefix`).
  set(_svc ${PROJECT_SOURCE_DIR}/tools/gateway/service)
  install(FILES ${_svc}/devlink-gateway.service DESTINATION /lib/systemd/system COMPONENT tools EXCLUDE_FROM_ALL)
  install(FILES ${_svc}/gateway.conf ${_svc}/global.ini DESTINATION /etc/devlink COMPONENT tools EXCLUDE_FROM_ALL)
endif()
