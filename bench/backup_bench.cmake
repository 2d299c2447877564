tessary_bench(backup_bench SOURCES backup_bench.cpp
  DEPS database database_testing drivers_postgres drivers_mysql platform_s3 sqlbase)
