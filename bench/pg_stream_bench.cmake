pkg_check_modules(BENCH_LIBPQ REQUIRED IMPORTED_TARGET libpq)
tessary_bench(pg_stream_bench SOURCES pg_stream_bench.cpp
  DEPS drivers_postgres PkgConfig::BENCH_LIBPQ)
