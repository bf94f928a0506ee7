# What the Debian package holds beyond the executables, and how CPack builds it.
# scripts/package.sh is the one way to build the package: it configures a build
# folder of its own with the Debian build flags and runs cpack.

# A release names its publisher: cpack refuses a package without a maintainer.
set(_kavex_default_maintainer "")
if(NOT KAVEX_RELEASE)
  set(_kavex_default_maintainer "Kavex installer maintainers <installer@kavex.test>")
endif()
set(KAVEX_PACKAGE_MAINTAINER "${_kavex_default_maintainer}" CACHE STRING
    "The package's Maintainer field: NAME <ADDRESS>")
set(KAVEX_PACKAGE_HOMEPAGE "" CACHE STRING "The package's Homepage field (empty: none)")
if(KAVEX_PACKAGE_MAINTAINER AND NOT KAVEX_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "KAVEX_PACKAGE_MAINTAINER must read NAME <ADDRESS>, got '${KAVEX_PACKAGE_MAINTAINER}'")
endif()

# The executables find the window module and the tools at one path relative to their
# own folder, which the build folder mirrors; an install layout that puts them
# elsewhere would ship an installer that cannot find its own parts.
set(KAVEX_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/kavex-installer)
file(RELATIVE_PATH _kavex_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kavex-installer)
file(RELATIVE_PATH _kavex_build_from_bin ${KAVEX_BIN_DIR} ${KAVEX_LIBEXEC_DIR})
if(NOT _kavex_from_bin STREQUAL _kavex_build_from_bin)
  message(FATAL_ERROR "The installed tools would sit at ${_kavex_from_bin} from the executables, "
                      "the built ones at ${_kavex_build_from_bin}: keep CMAKE_INSTALL_BINDIR and "
                      "CMAKE_INSTALL_LIBEXECDIR side by side as bin and libexec")
endif()
foreach(_kavex_tool hdiutil codesign ditto)
  string(TOUPPER "KAVEX_${_kavex_tool}" _kavex_setting)
  set(_kavex_path "${${_kavex_setting}}")
  if(NOT IS_ABSOLUTE "${_kavex_path}" AND NOT _kavex_path STREQUAL "${_kavex_from_bin}/${_kavex_tool}")
    message(FATAL_ERROR "${_kavex_setting} is '${_kavex_path}', but the package installs ${_kavex_tool} at "
                        "'${_kavex_from_bin}/${_kavex_tool}' from the executables")
  endif()
endforeach()

install(TARGETS kavex-installer kavex-release RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS codesign hdiutil ditto RUNTIME DESTINATION ${KAVEX_INSTALL_LIBEXECDIR})
install(TARGETS kavex-window LIBRARY DESTINATION ${KAVEX_INSTALL_LIBEXECDIR})

# The manual pages and the change log are sources in the tree; Debian ships both
# compressed with gzip -9n (no name or time, so that the package is reproducible).
set(_kavex_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(_kavex_packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(_kavex_compressed)
foreach(_kavex_source man/kavex-installer.1 man/kavex-release.1 changelog)
  get_filename_component(_kavex_name ${_kavex_source} NAME)
  add_custom_command(OUTPUT ${_kavex_packaging_out}/${_kavex_name}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${_kavex_packaging_out}
                     COMMAND gzip -9nc ${_kavex_packaging}/${_kavex_source} > ${_kavex_packaging_out}/${_kavex_name}.gz
                     DEPENDS ${_kavex_packaging}/${_kavex_source} VERBATIM)
  list(APPEND _kavex_compressed ${_kavex_packaging_out}/${_kavex_name}.gz)
endforeach()
add_custom_target(kavex-package-files ALL DEPENDS ${_kavex_compressed})
install(FILES ${_kavex_packaging_out}/kavex-installer.1.gz ${_kavex_packaging_out}/kavex-release.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_kavex_packaging_out}/changelog.gz ${_kavex_packaging}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavex-installer)
install(FILES ${_kavex_packaging}/kavex-installer.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_kavex_packaging}/kavex-installer.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The change log's newest entry names the version being packaged.
file(STRINGS ${_kavex_packaging}/changelog _kavex_newest LIMIT_COUNT 1)
if(NOT _kavex_newest MATCHES "^kavex-installer \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${_kavex_newest}': add an entry for ${PROJECT_VERSION}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavex-installer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KAVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update installer for the Kavex application")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(KAVEX_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KAVEX_PACKAGE_HOMEPAGE}")
endif()
# The libraries from dpkg-shlibdeps; the programs the executables and tools start by
# absolute path: ps (the process check), squashfuse and fusermount3 (hdiutil),
# mksquashfs and unsquashfs (kavex-release).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps, squashfuse, fuse3, squashfs-tools")
# CPack puts the summary in front of the description.
string(CONCAT _kavex_description
    "Brings the copy of Kavex in the user's or the shared Applications folder\n"
    "up to the newest release that its publisher signed: a signed manifest, a\n"
    "capped HTTPS download, a size and SHA-256 check of the installer image, a\n"
    "read-only mount, a check of the application's seal, and a swap that always\n"
    "leaves a working application behind. One window with one button, and two\n"
    "read-only command-line modes.\n"
    "\n"
    "The package also holds kavex-release, the tool with which the publisher\n"
    "makes keys, seals, images and signed manifests.")
if(NOT KAVEX_RELEASE)
  string(APPEND _kavex_description
         "\n\nThis is a demonstration build: it trusts the demonstration keys and\n"
         "fetches its updates from a test host on this machine's loopback.")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_kavex_description}")
include(CPack)
