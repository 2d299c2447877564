pkg_check_modules(BENCH_LIBMARIADB REQUIRED IMPORTED_TARGET libmariadb)
tessary_bench(mysql_bench SOURCES mysql_bench.cpp
  DEPS drivers_mysql PkgConfig::BENCH_LIBMARIADB)
