# The TUN router: sing-box built from its Go module at the one version named
# in scripts/sing-box.version, which scripts/install-deps keeps in the build
# tree (BUILD/sing-box/VERSION, beside its LICENSE and the list of modules it
# was built from). QUORVANE_SING_BOX names another build of that version.
#   QUORVANE_SING_BOX_VERSION  the pinned version
#   QUORVANE_SING_BOX_PROGRAM  the program that is installed and tested
#   QUORVANE_SING_BOX_DIR      its directory
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/sing-box.version" QUORVANE_SING_BOX_VERSION LIMIT_COUNT 1)
if(QUORVANE_SING_BOX)
  set(QUORVANE_SING_BOX_PROGRAM "${QUORVANE_SING_BOX}")
else()
  set(QUORVANE_SING_BOX_PROGRAM "${PROJECT_BINARY_DIR}/sing-box/${QUORVANE_SING_BOX_VERSION}/sing-box")
endif()
get_filename_component(QUORVANE_SING_BOX_DIR "${QUORVANE_SING_BOX_PROGRAM}" DIRECTORY)
