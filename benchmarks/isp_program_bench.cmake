velkon_add_benchmark(isp_program_bench.cpp LIBS velkon_core sim mfc_testing)
