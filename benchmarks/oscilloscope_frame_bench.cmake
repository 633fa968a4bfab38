velkon_add_benchmark(oscilloscope_frame_bench.cpp
                     LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,oscilloscope_core>")
