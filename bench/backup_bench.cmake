tessary_bench(backup_bench SOURCES backup_bench.cpp
  DEPS database database_testing drivers_postgres drivers_mysql platform_s3 sqlbase)
target_compile_definitions(backup_bench PRIVATE TESSARY_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
