# The streamed-JSON splitter next to Boost.JSON's stream_parser on a 200,000-entry listing fed in
# 16 KiB chunks, as one object and as 200; split + jsoncpp; the whole-buffer re-parse.
# bench/stream_split/run.sh.
find_package(Boost 1.81 REQUIRED COMPONENTS json)
add_executable(stream_split_bench ${CMAKE_CURRENT_LIST_DIR}/stream_split/StreamSplitBench.cpp)
target_link_libraries(stream_split_bench PRIVATE vb_session Boost::json vb::jsoncpp)
