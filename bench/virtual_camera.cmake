# libyuv serves only as the reference the conversion is measured against.
find_library(VOXT_LIBYUV yuv REQUIRED)
voxt_bench(virtual_camera_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/virtual_camera_bench.cpp
  LIBS voxt_virtual_camera ${VOXT_LIBYUV})
