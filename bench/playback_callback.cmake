voxt_bench(playback_callback_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/playback_callback_bench.cpp
  LIBS voxt_playback_render)
