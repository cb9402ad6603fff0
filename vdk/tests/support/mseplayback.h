// Playback of fragmented MP4 in a real browser, as a web viewer plays a
// live stream: headless Chromium appends the pieces to one SourceBuffer
// through Media Source Extensions and plays what got buffered to its end.
#pragma once

#include <string>
#include <vector>

namespace qv::vdk::msetest {

// One stream as a page appends it: the MIME codecs text and the pieces in
// append order (an initialisation segment first, then fragments).
struct mse_stream_t {
  std::string codec;
  std::vector<std::string> pieces;
};

// What the page saw of one stream.
struct mse_played_t {
  std::string error;  // empty when every append and the playback went through
  std::vector<std::pair<double, double>> buffered;  // seconds, after the last append
  bool ended = false;  // playback reached the end of the buffered media
  double position = 0;  // playback position at the end, seconds
  int frames = 0;  // video frames the element decoded
};

// The browser to use: the program named by KWEL_TEST_CHROMIUM, else
// "chromium" or "chromium-browser" on PATH; empty when there is none.
std::string FindChromium();

// Plays each stream in turn in one headless page of chromium (files and
// the browser's profile go to dir). A test failure, and what is known,
// when the page gave no result within the guard.
std::vector<mse_played_t> PlayThroughMse(const std::string& chromium, const std::vector<mse_stream_t>& streams,
                                         const std::string& dir);

}  // namespace qv::vdk::msetest
