# The two outside programs of a connection live beside the helper in
# libexec: the client checks all three there for every connection (and runs
# private copies of them unless the installation is root's alone), and the
# helper starts the two programs from its own directory.
# yggdrasil comes from Debian: a system installation (QUORVANE_APPDIR set,
# as under /usr) links to the file of its package, so that upgrades of that
# package reach Quorvane; any other installation takes a copy of the file on
# the build machine. sing-box is the build of its Go module that
# scripts/install-deps keeps (scripts/build-sing-box), installed as a file
# everywhere: Debian has no package of it.

if(NOT DEFINED QUORVANE_INSTALL_LIBEXECDIR)
  include("${CMAKE_CURRENT_LIST_DIR}/install_layout.cmake")
endif()

set(_qv_yggdrasil "${QUORVANE_YGGDRASIL}")

if(NOT DEFINED QUORVANE_SING_BOX_PROGRAM)
  include("${CMAKE_CURRENT_LIST_DIR}/sing_box.cmake")
endif()
if(QUORVANE_SING_BOX AND (NOT EXISTS "${QUORVANE_SING_BOX}" OR IS_DIRECTORY "${QUORVANE_SING_BOX}"))
  message(FATAL_ERROR "QUORVANE_SING_BOX names no file: '${QUORVANE_SING_BOX}'")
endif()
if(EXISTS "${QUORVANE_SING_BOX_PROGRAM}" AND NOT IS_DIRECTORY "${QUORVANE_SING_BOX_PROGRAM}")
  file(REAL_PATH "${QUORVANE_SING_BOX_PROGRAM}" _qv_sing_box)
  install(PROGRAMS "${_qv_sing_box}" DESTINATION "${QUORVANE_INSTALL_LIBEXECDIR}" RENAME sing-box)
  message(STATUS "Installing sing-box from ${QUORVANE_SING_BOX_PROGRAM}")
elseif(QUORVANE_APPDIR)
  # A package without its router could not connect anybody.
  message(FATAL_ERROR
    "sing-box ${QUORVANE_SING_BOX_VERSION} is missing at '${QUORVANE_SING_BOX_PROGRAM}': "
    "run scripts/install-deps (it builds sing-box) or pass -DQUORVANE_SING_BOX=/path/to/sing-box")
else()
  message(WARNING
    "sing-box ${QUORVANE_SING_BOX_VERSION} is missing at '${QUORVANE_SING_BOX_PROGRAM}': the installation "
    "will lack it, and the client will refuse to connect. scripts/install-deps builds it.")
endif()

if(QUORVANE_APPDIR)
  # Debian's yggdrasil (/usr/sbin/yggdrasil).
  if(NOT IS_ABSOLUTE "${_qv_yggdrasil}")
    message(FATAL_ERROR "the yggdrasil of a system installation must be an absolute path: '${_qv_yggdrasil}'")
  endif()
  qv_install_link("${_qv_yggdrasil}" "${QUORVANE_INSTALL_LIBEXECDIR}" yggdrasil)
  message(STATUS "libexec/yggdrasil links to ${_qv_yggdrasil}")
else()

# install() copies a symbolic link as a link, which would leave the
# installation pointing back into the build machine; the file itself is
# wanted, so both paths are resolved first.
if(_qv_yggdrasil AND EXISTS "${_qv_yggdrasil}" AND NOT IS_DIRECTORY "${_qv_yggdrasil}")
  file(REAL_PATH "${_qv_yggdrasil}" _qv_yggdrasil)
  install(PROGRAMS "${_qv_yggdrasil}" DESTINATION "${QUORVANE_INSTALL_LIBEXECDIR}" RENAME yggdrasil)
  message(STATUS "Installing yggdrasil from ${_qv_yggdrasil}")
else()
  message(WARNING
    "yggdrasil not found at '${QUORVANE_YGGDRASIL}': the installation will lack it, "
    "and the client will refuse to connect. Install Debian's package yggdrasil "
    "or pass -DQUORVANE_YGGDRASIL=/path/to/yggdrasil.")
endif()

endif()

# The boot-time recovery unit, for a system installation (the package) as
# for any other below /usr. Its ExecStart names the installed
# quorvane-recover, so it is written at install time for the prefix actually
# used (cmake --install --prefix, DESTDIR); systemd reads units below /usr and
# /usr/local only, so other prefixes (./stage) get none.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(QV_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
endif()
if(NOT QV_SYSTEMD_UNIT_DIR)
  set(QV_SYSTEMD_UNIT_DIR /usr/lib/systemd/system)
endif()
set(QUORVANE_SYSTEMD_UNIT_DIR "${QV_SYSTEMD_UNIT_DIR}" CACHE PATH
    "Where cmake --install puts quorvane-recover.service when installing under /usr")
# Named from this file, so that a project that includes only these rules
# (the install rules test) finds the template too.
set(_qv_unit_in "${CMAKE_CURRENT_LIST_DIR}/../packaging/quorvane-recover.service.in")
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(_prefix STREQUAL \"/usr\")
    set(_dir \"${QUORVANE_SYSTEMD_UNIT_DIR}\")
  elseif(_prefix STREQUAL \"/usr/local\")
    set(_dir /usr/local/lib/systemd/system)
  else()
    set(_dir \"\")
  endif()
  if(_dir)
    set(QV_RECOVER \"\${_prefix}/${QUORVANE_INSTALL_LIBEXECDIR}/quorvane-recover\")
    configure_file(\"${_qv_unit_in}\" \"\$ENV{DESTDIR}\${_dir}/quorvane-recover.service\" @ONLY)
    file(CHMOD \"\$ENV{DESTDIR}\${_dir}/quorvane-recover.service\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${_dir}/quorvane-recover.service\")
  endif()
")

