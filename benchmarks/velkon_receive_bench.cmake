velkon_add_benchmark(velkon_receive_bench.cpp LIBS velkon_core sim)
