tessary_bench(stash_bench SOURCES stash_bench.cpp
  DEPS database database_testing sqlbase drivers_postgres)
