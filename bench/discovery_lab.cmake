voxt_bench(discovery_lab_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/discovery_lab_bench.cpp
  LIBS voxt_discovery_runtime voxt_lab)
