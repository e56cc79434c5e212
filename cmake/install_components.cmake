# The two outside programs of a connection live beside the helper in
# libexec: the client checks all three there for every connection (and runs
# private copies of them unless the installation is root's alone), and the
# helper starts the two programs from its own directory.
# Neither is built here. A system installation (QUORVANE_APPDIR set, as under
# /usr) links to the files of their own packages, so that upgrades of those
# packages reach Quorvane; any other installation takes copies of the files on
# the build machine.

if(NOT DEFINED QUORVANE_INSTALL_LIBEXECDIR)
  include("${CMAKE_CURRENT_LIST_DIR}/install_layout.cmake")
endif()

set(_qv_yggdrasil "${QUORVANE_YGGDRASIL}")

if(QUORVANE_APPDIR)
  # Debian's yggdrasil (/usr/sbin/yggdrasil) and sing-box's own package
  # (/usr/bin/sing-box); a link to a missing sing-box makes the client name
  # the missing component, as a missing file would.
  set(_qv_sing_box_target "/usr/bin/sing-box")
  if(QUORVANE_SING_BOX)
    set(_qv_sing_box_target "${QUORVANE_SING_BOX}")
  endif()
  foreach(_qv_pair "yggdrasil|${_qv_yggdrasil}" "sing-box|${_qv_sing_box_target}")
    string(REPLACE "|" ";" _qv_pair "${_qv_pair}")
    list(GET _qv_pair 0 _qv_name)
    list(GET _qv_pair 1 _qv_target)
    if(NOT IS_ABSOLUTE "${_qv_target}")
      message(FATAL_ERROR "the ${_qv_name} of a system installation must be an absolute path: '${_qv_target}'")
    endif()
    qv_install_link("${_qv_target}" "${QUORVANE_INSTALL_LIBEXECDIR}" "${_qv_name}")
    message(STATUS "libexec/${_qv_name} links to ${_qv_target}")
  endforeach()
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

# The stand-in that the tests build is never installed: it only pretends to
# route.
if(QUORVANE_SING_BOX)
  if(NOT EXISTS "${QUORVANE_SING_BOX}" OR IS_DIRECTORY "${QUORVANE_SING_BOX}")
    message(FATAL_ERROR "QUORVANE_SING_BOX names no file: '${QUORVANE_SING_BOX}'")
  endif()
  file(REAL_PATH "${QUORVANE_SING_BOX}" _qv_sing_box)
  install(PROGRAMS "${_qv_sing_box}" DESTINATION "${QUORVANE_INSTALL_LIBEXECDIR}" RENAME sing-box)
  message(STATUS "Installing sing-box from ${QUORVANE_SING_BOX}")
else()
  message(STATUS
    "sing-box not given: the installation will lack it until the build is "
    "configured with -DQUORVANE_SING_BOX=/path/to/sing-box")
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

