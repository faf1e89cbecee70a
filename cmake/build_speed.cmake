# What makes rebuilding fast; changes nothing in what is built.
#
# The compiler goes through ccache when it is installed, so a clone in
# another folder (CI's fresh checkout) reuses what the developer's own build
# compiled: paths under the checkout are rewritten relative to the build
# folder (base_dir), the working directory is left out of the hash (the
# sanitizer build's line tables would otherwise name it), and the cache stays
# in the user's cache folder ($XDG_CACHE_HOME/ccache), bounded in size.
option(TESK_CCACHE "Compile through ccache when it is installed" ON)
find_program(TESK_CCACHE_PROGRAM ccache)
if(TESK_CCACHE AND TESK_CCACHE_PROGRAM)
  set(TESK_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=6G
    ${TESK_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${TESK_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TESK_COMPILER_LAUNCHER})
endif()

# mold links the hundred-odd test executables several times faster than the
# default linker.
option(TESK_MOLD "Link with mold when it is installed" ON)
find_program(TESK_MOLD_PROGRAM ld.mold)
if(TESK_MOLD AND TESK_MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
