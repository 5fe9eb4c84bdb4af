# Compiler cache: paths below the source folder are hashed relative to it, so that a fresh clone
# in another folder hits what an earlier build cached; the precompiled test header stays cacheable.
# The inode cache keeps the hashes of unchanged headers (the system's and GoogleTest's, most of
# what each source includes) between compiles: a build served by the cache takes a third of the time.
find_program(CCACHE_PROGRAM ccache)
option(VORN_CCACHE "Compile through ccache when it is installed" ON)
if(CCACHE_PROGRAM AND VORN_CCACHE)
  set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_INODECACHE=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
