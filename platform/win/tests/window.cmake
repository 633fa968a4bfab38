# A second process for the cross-process message tests.
add_executable(window_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/window_peer.cpp)
target_link_libraries(window_peer PRIVATE win)
if(TARGET window_test)
  add_dependencies(window_test window_peer)
  target_compile_definitions(window_test PRIVATE WINDOW_PEER="$<TARGET_FILE:window_peer>")
endif()
