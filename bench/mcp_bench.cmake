tessary_bench(mcp_bench SOURCES mcp_bench.cpp DEPS mcpserver database_testing drivers_sqlite)
target_compile_definitions(mcp_bench PRIVATE TESSARY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
