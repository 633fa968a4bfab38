velkon_add_benchmark(${CMAKE_CURRENT_LIST_DIR}/acquisition_pass_bench.cpp LIBS velkon_core sim displayblocks)
