tessary_bench(archive_bench SOURCES archive_bench.cpp DEPS database)
target_compile_definitions(archive_bench PRIVATE
  TESSARY_INTEROP_DIR="${CMAKE_SOURCE_DIR}/tests/interop")
