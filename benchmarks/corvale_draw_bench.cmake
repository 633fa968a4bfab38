if(TARGET corvale_program)
  velkon_add_benchmark(${CMAKE_CURRENT_LIST_DIR}/corvale_draw_bench.cpp LIBS corvale_program)
endif()
