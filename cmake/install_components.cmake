# The two outside programs of a connection live beside the helper in
# libexec: the client checks all three there for every connection (and runs
# private copies of them unless the installation is root's alone), and the
# helper starts the two programs from its own directory.
# Neither is built here; the installation takes them from files on the
# build machine. The directory is "libexec" literally, whatever
# CMAKE_INSTALL_LIBEXECDIR says, because the client looks for its
# components at bin/../libexec.

set(_qv_yggdrasil "${QUORVANE_YGGDRASIL}")

# install() copies a symbolic link as a link, which would leave the
# installation pointing back into the build machine; the file itself is
# wanted, so both paths are resolved first.
if(_qv_yggdrasil AND EXISTS "${_qv_yggdrasil}" AND NOT IS_DIRECTORY "${_qv_yggdrasil}")
  file(REAL_PATH "${_qv_yggdrasil}" _qv_yggdrasil)
  install(PROGRAMS "${_qv_yggdrasil}" DESTINATION libexec RENAME yggdrasil)
  message(STATUS "Installing yggdrasil from ${_qv_yggdrasil}")
else()
  message(WARNING
    "yggdrasil not found at '${QUORVANE_YGGDRASIL}': the installation will lack it, "
    "and the client will refuse to connect. Install Debian's package yggdrasil "
    "or pass -DQUORVANE_YGGDRASIL=/path/to/yggdrasil.")
endif()

# sing-box is not packaged by Debian 12, so the user supplies the binary. The
# stand-in that the tests build is never installed: it only pretends to route.
if(QUORVANE_SING_BOX)
  if(NOT EXISTS "${QUORVANE_SING_BOX}" OR IS_DIRECTORY "${QUORVANE_SING_BOX}")
    message(FATAL_ERROR "QUORVANE_SING_BOX names no file: '${QUORVANE_SING_BOX}'")
  endif()
  file(REAL_PATH "${QUORVANE_SING_BOX}" _qv_sing_box)
  install(PROGRAMS "${_qv_sing_box}" DESTINATION libexec RENAME sing-box)
  message(STATUS "Installing sing-box from ${QUORVANE_SING_BOX}")
else()
  message(STATUS
    "sing-box not given: the installation will lack it until the build is "
    "configured with -DQUORVANE_SING_BOX=/path/to/sing-box")
endif()

# The boot-time recovery unit. Its ExecStart names the installed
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
set(_qv_unit_in "${PROJECT_SOURCE_DIR}/packaging/quorvane-recover.service.in")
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
    set(QV_RECOVER \"\${_prefix}/libexec/quorvane-recover\")
    configure_file(\"${_qv_unit_in}\" \"\$ENV{DESTDIR}\${_dir}/quorvane-recover.service\" @ONLY)
    file(CHMOD \"\$ENV{DESTDIR}\${_dir}/quorvane-recover.service\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${_dir}/quorvane-recover.service\")
  endif()
")

