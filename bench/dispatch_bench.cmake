tessary_bench(dispatch_bench SOURCES dispatch_bench.cpp DEPS database drivers_sqlite)
