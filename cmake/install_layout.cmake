# Where the programs go below the installation prefix.
#
# A system installation under /usr keeps them in a directory of their own,
# /usr/lib/quorvane/{bin,libexec,share}, with /usr/bin/quorvane a link to the
# client, so that nothing generic lands in the shared directories; the
# outside programs and the font are then links to the files of their own
# Debian packages. Anywhere else (a staging directory, /usr/local) they go to
# PREFIX/bin, PREFIX/libexec and PREFIX/share/quorvane, with copies. Either
# way the client finds its components at bin/../libexec and its font at
# bin/../share/quorvane, so the tree must stay together.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_qv_appdir_default "lib/quorvane")
else()
  set(_qv_appdir_default "")
endif()
set(QUORVANE_APPDIR "${_qv_appdir_default}" CACHE STRING
    "Directory below the prefix that holds bin, libexec and share/quorvane (empty: the prefix itself)")

if(QUORVANE_APPDIR)
  set(_qv_app "${QUORVANE_APPDIR}/")
else()
  set(_qv_app "")
endif()
set(QUORVANE_INSTALL_BINDIR "${_qv_app}bin")
set(QUORVANE_INSTALL_LIBEXECDIR "${_qv_app}libexec")
set(QUORVANE_INSTALL_DATADIR "${_qv_app}share/quorvane")

# qv_install_link(TARGET DESTINATION NAME): installs into DESTINATION a
# symbolic link NAME that points to the absolute path TARGET, written
# relative to the link when both lie below the same top directory (Debian's
# rule for links within /usr), so that the link also holds in a staging tree.
function(qv_install_link target destination name)
  set(dir "${CMAKE_INSTALL_PREFIX}/${destination}")
  string(REGEX MATCH "^/[^/]+" top_target "${target}")
  string(REGEX MATCH "^/[^/]+" top_dir "${dir}")
  if(top_target STREQUAL top_dir)
    file(RELATIVE_PATH value "${dir}" "${target}")
  else()
    set(value "${target}")
  endif()
  set(link "${CMAKE_BINARY_DIR}/install-links/${destination}/${name}")
  get_filename_component(link_dir "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${link_dir}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${value}" "${link}" SYMBOLIC)
  install(FILES "${link}" DESTINATION "${destination}")
endfunction()
