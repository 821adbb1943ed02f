# cmake --install: the header, the library, the host stand-in and the files that find them, a
# CMake package (find_package(pipelinelog CONFIG)) and pkg-config files.
include(CMakePackageConfigHelpers)

set(PLOG_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/pipelinelog" CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(PLOG_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS pipelinelog_library pipelinelog EXPORT pipelinelogTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# pipelineLog.h is the one header a program includes; the machinery it includes goes beside it,
# in a folder of its own.
install(FILES include/pipelineLog.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/pipelinelog/abi.h include/pipelinelog/detail.h include/pipelinelog/capture.h
              include/pipelinelog/raw.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pipelinelog)

# The pkg-config files name the prefix the install goes to (`cmake --install --prefix` included),
# so their flags are plain paths: they are written with it when the install runs.
set(_plog_pc_prefix "@PLOG_INSTALL_PREFIX@")
foreach(_plog_dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_plog_dir}}")
        set(_plog_pc_${_plog_dir} "${CMAKE_INSTALL_${_plog_dir}}")
    else()
        set(_plog_pc_${_plog_dir} "\${prefix}/${CMAKE_INSTALL_${_plog_dir}}")
    endif()
endforeach()
function(plog_install_pkgconfig name)
    configure_file(cmake/${name}.pc.in ${name}.pc.in @ONLY)
    set(_plog_in "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.in")
    set(_plog_out "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc")
    install(CODE "
        file(READ \"${_plog_in}\" _plog_pc)
        string(REPLACE \"@PLOG_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" _plog_pc \"\${_plog_pc}\")
        file(WRITE \"${_plog_out}\" \"\${_plog_pc}\")")
    install(FILES ${_plog_out} DESTINATION ${PLOG_INSTALL_PKGCONFIGDIR})
endfunction()
set(_plog_pc_requires "")

if(PLOG_HOST_PLATFORM)
    # On a host the stand-in comes along: the CMake target links it for its users, and
    # pipelinelog.pc requires pipelinelog-host.pc.
    set_target_properties(pipelinelog_host PROPERTIES EXPORT_NAME host)
    install(TARGETS pipelinelog_host EXPORT pipelinelogTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES platform/host/pipelineLogHost.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    plog_install_pkgconfig(pipelinelog-host)
    set(_plog_pc_requires "Requires: pipelinelog-host")
endif()

plog_install_pkgconfig(pipelinelog)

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
