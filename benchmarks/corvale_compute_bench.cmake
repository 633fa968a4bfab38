velkon_add_benchmark(${CMAKE_CURRENT_LIST_DIR}/corvale_compute_bench.cpp LIBS corvale_core)
