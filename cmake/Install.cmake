# The station's folder as `cmake --install` and the .deb lay it out (default /opt/corvane):
#   corvane, corvane-settings, corvane-reader-sim, header.jpg, Users/nophoto.jpg,
#   share/ (register-odbc-driver, start-station, the placeholder pictures)
# plus the desktop autostart entry and the systemd user unit that restarts the station after a crash,
# and the kiosk unit that shows it on the first console of a machine without a desktop. The station
# itself keeps its files in CORVANE_STATION_FOLDER (default /var/lib/corvane), set up by
# share/setup-station.

# A build folder configured before this default existed holds CMake's own /usr/local: move it too.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
   OR (NOT DEFINED CACHE{CORVANE_INSTALL_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
    set(CMAKE_INSTALL_PREFIX /opt/corvane CACHE PATH "The station's folder" FORCE)
endif()
set(CORVANE_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
option(CORVANE_INSTALL_SYSTEM_FILES
       "Install the autostart entry and the systemd user unit (outside the prefix)" ON)

set(CORVANE_FOLDER ${CMAKE_INSTALL_PREFIX})
# Where the installed station keeps School.db, Users/ and header.jpg: a folder its own user owns,
# apart from the programs.
set(CORVANE_STATION_FOLDER /var/lib/corvane CACHE PATH "The installed station's folder (School.db, Users/, header.jpg)")
# Installing and packaging take what is built already (build first); cpack then does not rebuild
# the whole tree, tests included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(packaging ${CMAKE_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)

foreach(target corvane corvane-settings corvane-reader-sim)
    if(TARGET ${target})
        install(TARGETS ${target} RUNTIME DESTINATION .)
    endif()
endforeach()

# Placeholder pictures, drawn at build time.
add_executable(corvane-make-placeholders ${packaging}/make-placeholders.cpp)
target_link_libraries(corvane-make-placeholders PRIVATE corvane_build_settings Qt6::Gui)
add_custom_command(
    OUTPUT ${generated}/header.jpg ${generated}/nophoto.jpg
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:corvane-make-placeholders> ${generated}/header.jpg ${generated}/nophoto.jpg
    DEPENDS corvane-make-placeholders
    COMMENT "Drawing the placeholder header banner and no-photo picture")
add_custom_target(corvane-placeholders ALL DEPENDS ${generated}/header.jpg ${generated}/nophoto.jpg)
install(FILES ${generated}/header.jpg ${generated}/nophoto.jpg DESTINATION share)
# A plain `cmake --install` puts them in place unless the folder has its own already; a package gets
# them from its postinst instead, so that dpkg never owns (and never replaces or removes) them.
install(CODE "
if(NOT DEFINED ENV{CORVANE_PACKAGING})
    set(folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(MAKE_DIRECTORY \"\${folder}/Users\")
    if(NOT EXISTS \"\${folder}/header.jpg\")
        file(COPY_FILE \"${generated}/header.jpg\" \"\${folder}/header.jpg\")
    endif()
    if(NOT EXISTS \"\${folder}/Users/nophoto.jpg\")
        file(COPY_FILE \"${generated}/nophoto.jpg\" \"\${folder}/Users/nophoto.jpg\")
    endif()
endif()")
install(DIRECTORY DESTINATION Users)

# Scripts: the ODBC steps are written once and shared by register-odbc-driver and postrm.
file(READ ${packaging}/odbc-driver.sh CORVANE_ODBC_FUNCTIONS)
file(READ ${packaging}/station-folder.sh CORVANE_STATION_FUNCTIONS)
string(CONFIGURE "${CORVANE_STATION_FUNCTIONS}" CORVANE_STATION_FUNCTIONS @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging}/odbc-driver.sh
                                                             ${packaging}/station-folder.sh)
set(exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${packaging}/register-odbc-driver.in ${generated}/register-odbc-driver @ONLY
               FILE_PERMISSIONS ${exec_perms})
configure_file(${packaging}/start-station.in ${generated}/start-station @ONLY FILE_PERMISSIONS ${exec_perms})
configure_file(${packaging}/start-kiosk.in ${generated}/start-kiosk @ONLY FILE_PERMISSIONS ${exec_perms})
configure_file(${packaging}/setup-station.in ${generated}/setup-station @ONLY FILE_PERMISSIONS ${exec_perms})
configure_file(${packaging}/corvane-kiosk.service.in ${generated}/corvane-kiosk.service @ONLY)
configure_file(${packaging}/corvane.desktop.in ${generated}/corvane.desktop @ONLY)
configure_file(${packaging}/corvane.service.in ${generated}/corvane.service @ONLY)
foreach(script postinst prerm postrm)
    configure_file(${packaging}/debian/${script}.in ${generated}/debian/${script} @ONLY
                   FILE_PERMISSIONS ${exec_perms})
endforeach()
configure_file(${packaging}/debian/conffiles.in ${generated}/debian/conffiles @ONLY)
install(PROGRAMS ${generated}/register-odbc-driver ${generated}/start-station ${generated}/start-kiosk
                 ${generated}/setup-station DESTINATION share)
install(FILES ${CMAKE_SOURCE_DIR}/docs/install.md DESTINATION share)

# What Debian asks of every package: its copyright and changelog, and lintian's word on the tags that
# are this package's choices (the overrides file says why).
string(TIMESTAMP CORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${packaging}/debian/changelog.in ${generated}/debian/changelog @ONLY)
add_custom_command(
    OUTPUT ${generated}/debian/changelog.gz
    COMMAND gzip -9nf -k ${generated}/debian/changelog
    DEPENDS ${generated}/debian/changelog)
add_custom_target(corvane-changelog ALL DEPENDS ${generated}/debian/changelog.gz)
install(FILES ${generated}/debian/changelog.gz ${packaging}/debian/copyright DESTINATION /usr/share/doc/corvane)
install(FILES ${packaging}/debian/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME corvane)

if(CORVANE_INSTALL_SYSTEM_FILES)
    install(FILES ${generated}/corvane.desktop DESTINATION /etc/xdg/autostart)
    install(FILES ${generated}/corvane.service DESTINATION /usr/lib/systemd/user)
    install(FILES ${generated}/corvane-kiosk.service DESTINATION /usr/lib/systemd/system)
endif()

# cpack: one .deb for the gate.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <dev@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A full-screen window at the school gate shows the person a card reader at
the entrance or the exit has just verified: number, name, grade, remark and
photo, looked up in the school's central SQL Server database. On a PC without
a desktop the kiosk unit shows it on the first console under cage.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${packaging}/CPackProject.cmake)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6widgets6, libqt6sql6, libqt6sql6-sqlite, libqt6sql6-odbc, libqt6network6, unixodbc, odbcinst, tdsodbc, fonts-liberation, libcap2-bin, libssl3, libsodium23, adduser, cage, xwayland, qt6-wayland")
# The libraries the programs link, with the versions they need, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${generated}/debian/postinst ${generated}/debian/prerm ${generated}/debian/postrm)
if(CORVANE_INSTALL_SYSTEM_FILES)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${generated}/debian/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
