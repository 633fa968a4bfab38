velkon_add_benchmark(velkon_request_bench.cpp LIBS velkon_core sim)
