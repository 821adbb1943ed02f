# cmake --install: the header, the library, the host stand-in and the files that find them, a
# CMake package (find_package(pipelinelog CONFIG)) and pkg-config files.
include(CMakePackageConfigHelpers)

set(PLOG_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/pipelinelog" CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(PLOG_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS pipelinelog EXPORT pipelinelogTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/pipelineLog.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The pkg-config files locate everything from their own directory, so an install with
# `cmake --install --prefix` anywhere gives correct paths.
set(_plog_to_prefix "${CMAKE_INSTALL_PREFIX}")
set(_plog_to_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
set(_plog_to_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
foreach(_plog_dir prefix libdir includedir)
    file(RELATIVE_PATH _plog_path "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
         "${_plog_to_${_plog_dir}}")
    string(REGEX REPLACE "/$" "" _plog_pc_${_plog_dir} "${_plog_path}")
endforeach()
set(_plog_pc_requires "")

if(PLOG_HOST_PLATFORM)
    # On a host the stand-in comes along: the CMake target links it for its users, and
    # pipelinelog.pc requires pipelinelog-host.pc.
    set_target_properties(pipelinelog_host PROPERTIES EXPORT_NAME host)
    install(TARGETS pipelinelog_host EXPORT pipelinelogTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES platform/host/pipelineLogHost.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    configure_file(cmake/pipelinelog-host.pc.in pipelinelog-host.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pipelinelog-host.pc
        DESTINATION ${PLOG_INSTALL_PKGCONFIGDIR})
    set(_plog_pc_requires "Requires: pipelinelog-host")
endif()

configure_file(cmake/pipelinelog.pc.in pipelinelog.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pipelinelog.pc DESTINATION ${PLOG_INSTALL_PKGCONFIGDIR})

install(EXPORT pipelinelogTargets
    NAMESPACE pipelinelog::
    FILE pipelinelogTargets.cmake
    DESTINATION ${PLOG_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/pipelinelogConfig.cmake.in pipelinelogConfig.cmake
    INSTALL_DESTINATION ${PLOG_INSTALL_CMAKEDIR})
write_basic_package_version_file(pipelinelogConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pipelinelogConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pipelinelogConfigVersion.cmake
    DESTINATION ${PLOG_INSTALL_CMAKEDIR})
