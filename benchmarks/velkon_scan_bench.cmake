velkon_add_benchmark(velkon_scan_bench.cpp LIBS velkon_core sim)
