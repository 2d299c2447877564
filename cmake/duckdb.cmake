# DuckDB's C library, fetched by scripts/setup.d/duckdb.sh into a per-user cache. Programs find it
# through an $ORIGIN RPATH: a link (or copy) of the library sits next to every executable.
if(DEFINED ENV{TESSARY_DEPS})
  set(_duckdb_default $ENV{TESSARY_DEPS}/duckdb-1.5.5-r.5)
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_duckdb_default $ENV{XDG_CACHE_HOME}/tessary/duckdb-1.5.5-r.5)
else()
  set(_duckdb_default $ENV{HOME}/.cache/tessary/duckdb-1.5.5-r.5)
endif()
set(DUCKDB_ROOT ${_duckdb_default} CACHE PATH "Folder holding lib/libduckdb.so and include/duckdb.h")

if(NOT EXISTS ${DUCKDB_ROOT}/lib/libduckdb.so OR NOT EXISTS ${DUCKDB_ROOT}/include/duckdb.h)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/setup.d/duckdb.sh RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${DUCKDB_ROOT}/lib/libduckdb.so)
    message(FATAL_ERROR "DuckDB is missing from ${DUCKDB_ROOT}; run scripts/setup.sh")
  endif()
endif()

# The header alone: the program opens the library when it first opens a DuckDB file.
add_library(duckdb_headers INTERFACE)
target_include_directories(duckdb_headers SYSTEM INTERFACE ${DUCKDB_ROOT}/include)

# Linked by name from its folder so that CMake adds no absolute RPATH of its own (for tests and
# benchmarks that call the library directly).
add_library(duckdb_c INTERFACE)
target_link_libraries(duckdb_c INTERFACE duckdb_headers)
target_link_options(duckdb_c INTERFACE -L${DUCKDB_ROOT}/lib)
target_link_libraries(duckdb_c INTERFACE duckdb)

set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN")

# Places the library next to every executable defined under dir (called once, at the end).
function(tessary_place_duckdb dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      get_target_property(_out ${_t} RUNTIME_OUTPUT_DIRECTORY)
      if(NOT _out)
        get_property(_out DIRECTORY ${dir} PROPERTY BINARY_DIR)
      endif()
      file(MAKE_DIRECTORY ${_out})
      file(CREATE_LINK ${DUCKDB_ROOT}/lib/libduckdb.so ${_out}/libduckdb.so COPY_ON_ERROR)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    tessary_place_duckdb(${_sub})
  endforeach()
endfunction()
