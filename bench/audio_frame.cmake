voxt_bench(audio_frame_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_frame_bench.cpp
  LIBS voxt_media_format voxt_audio_status voxt_audio_runtime voxt_net)
