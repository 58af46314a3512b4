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

# pkg-config files relative to their own place, so a staged or relocated
# prefix (and the packages, built with prefix /usr) need no rewriting.
set(_vek_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VEK_PC_PREFIX ${CMAKE_INSTALL_PREFIX}/${_vek_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VEK_PC_PREFIX "${VEK_PC_PREFIX}")
foreach(_pc devlink:dev svcommon:svcommon_dev)
  string(REPLACE ":" ";" _pc "${_pc}")
  list(GET _pc 0 _name)
  list(GET _pc 1 _component)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${_name}.pc.in ${CMAKE_BINARY_DIR}/${_name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${_name}.pc DESTINATION ${_vek_pc_dir} COMPONENT ${_component})
endforeach()

if(VEK_BUILD_TOOLS)
  set_target_properties(devlink-gateway devlink-sim PROPERTIES INSTALL_RPATH "$ORIGIN/${_vek_bin_to_lib}")
  install(TARGETS devlink-gateway devlink-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
