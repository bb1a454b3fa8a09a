voxt_bench(audio_frame_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_frame_bench.cpp
  LIBS voxt_audio_frame voxt_audio_runtime voxt_net)
