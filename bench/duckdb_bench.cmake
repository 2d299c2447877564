tessary_bench(duckdb_bench SOURCES duckdb_bench.cpp DEPS drivers_duckdb duckdb_c)
