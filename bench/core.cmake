add_executable(bench_audio_path ${CMAKE_CURRENT_LIST_DIR}/AudioPathBench.cpp)
target_link_libraries(bench_audio_path PRIVATE quaverly_core quaverly_audio benchmark::benchmark)
