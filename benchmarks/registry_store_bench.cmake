velkon_add_benchmark(${CMAKE_CURRENT_LIST_DIR}/registry_store_bench.cpp LIBS win)
