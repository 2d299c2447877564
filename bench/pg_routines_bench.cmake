pkg_check_modules(BENCH_ROUTINES_LIBPQ REQUIRED IMPORTED_TARGET libpq)
tessary_bench(pg_routines_bench SOURCES pg_routines_bench.cpp
  DEPS drivers_postgres sqlbase PkgConfig::BENCH_ROUTINES_LIBPQ)
