velkon_add_benchmark(${CMAKE_CURRENT_LIST_DIR}/panel_acquisition_bench.cpp LIBS morlit_core velkon_core sim)
