tessary_bench(ssh_tunnel_bench SOURCES ssh_tunnel_bench.cpp DEPS database)
