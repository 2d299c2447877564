tessary_bench(mongodb_bench SOURCES mongodb_bench.cpp DEPS drivers_mongodb)
