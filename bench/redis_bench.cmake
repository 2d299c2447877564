tessary_bench(redis_bench SOURCES redis_bench.cpp DEPS drivers_redis)
