/*
 * Plays fragmented MP4 streams in a headless Chromium through Media Source Extensions and returns
 * what the browser made of them. The streams are embedded in a generated page as JSON, the page
 * plays them one after another, and its script logs one line with the results. That line is picked
 * out of the browser's standard error and parsed back into structs, so the script's result object
 * and the parser must agree on keys and types.
 */
#include "support/mseplayback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "support/vdktestsupport.h"

namespace qv::vdk::msetest {
namespace {

// One limit for the browser's start and all streams of a call together, since the page reports
// only after the last one.
constexpr std::chrono::seconds kGuard{90};
// Must match the prefix that the page script logs, including the space before the JSON.
constexpr const char* kResult = "MSE-RESULT ";

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The page appends every piece of a stream and waits for each append to
// end, takes the buffered ranges, then plays from the first range at 16
// times the speed (timelapse streams span minutes) until the element ends.
// More than one range means a gap the player would stall at: that is
// reported without playing. The outcome goes to the console, which the
// browser writes to its standard error.
constexpr const char* kPageScript = R"JS(
function bytes(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
  return out;
}
function once(target, ok, bad) {
  return new Promise((resolve, reject) => {
    target.addEventListener(ok, resolve, {once: true});
    if (bad) target.addEventListener(bad, () => reject(new Error(bad + " event")), {once: true});
  });
}
async function play(stream) {
  const result = {error: "", buffered: [], ended: false, position: 0, frames: 0};
  const video = document.createElement("video");
  video.muted = true;
  document.body.appendChild(video);
  try {
    const source = new MediaSource();
    video.src = URL.createObjectURL(source);
    await once(source, "sourceopen");
    const buffer = source.addSourceBuffer('video/mp4; codecs="' + stream.codec + '"');
    for (const piece of stream.pieces) {
      buffer.appendBuffer(bytes(piece));
      await once(buffer, "updateend", "error");
    }
    for (let i = 0; i < buffer.buffered.length; ++i) {
      result.buffered.push([buffer.buffered.start(i), buffer.buffered.end(i)]);
    }
    if (result.buffered.length !== 1) throw new Error("buffered in " + result.buffered.length + " ranges");
    source.endOfStream();
    video.currentTime = result.buffered[0][0];
    video.playbackRate = 16;
    const ended = once(video, "ended", "error");
    await video.play();
    await ended;
    result.ended = true;
  } catch (e) {
    result.error = String(e) + (video.error ? " media error " + video.error.code + " " + video.error.message : "");
  }
  result.position = video.currentTime;
  result.frames = video.getVideoPlaybackQuality().totalVideoFrames;
  video.remove();
  return result;
}
(async () => {
  const results = [];
  for (const stream of STREAMS) results.push(await play(stream));
  console.log("MSE-RESULT " + JSON.stringify(results));
})();
)JS";

std::string Page(const std::vector<mse_stream_t>& streams) {
  boost::json::array list;
  for (const auto& stream : streams) {
    boost::json::array pieces;
    // The pieces are binary and JSON strings are text, so they travel as base64, which the page's
    // atob undoes.
    for (const auto& piece : stream.pieces) pieces.emplace_back(base64Encode(piece));
    list.emplace_back(boost::json::object{{"codec", stream.codec}, {"pieces", std::move(pieces)}});
  }
  return "<!DOCTYPE html><html><body><script>\nconst STREAMS = " + boost::json::serialize(list) + ";\n" +
         kPageScript + "</script></body></html>\n";
}

std::vector<mse_played_t> Parse(const std::string& json) {
  std::vector<mse_played_t> played;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(json, error);
  if (error || !value.is_array()) {
    ADD_FAILURE() << "the page's result does not parse: " << json;
    return played;
  }
  for (const auto& item : value.as_array()) {
    // The at() and as_...() calls throw on a missing key or another type, so a change to the
    // page's result object has to be made here too.
    const auto& o = item.as_object();
    mse_played_t p;
    p.error = std::string(o.at("error").as_string());
    for (const auto& range : o.at("buffered").as_array()) {
      // JavaScript writes a whole number without a fraction, so a range from 0 to 2.5 arrives as
      // an integer and a double. The to_number call accepts both, where as_double would refuse the
      // 0.
      p.buffered.emplace_back(range.as_array().at(0).to_number<double>(), range.as_array().at(1).to_number<double>());
    }
    p.ended = o.at("ended").as_bool();
    p.position = o.at("position").to_number<double>();
    p.frames = static_cast<int>(o.at("frames").to_number<int64_t>());
    played.push_back(std::move(p));
  }
  return played;
}

}  // namespace

std::string FindChromium() {
  // A variable that is set decides alone: if it names nothing executable the result is empty, and
  // PATH is not searched. Set to an empty string, it counts as unset.
  if (const char* set = std::getenv("KWEL_TEST_CHROMIUM"); set != nullptr && *set != '\0') {
    return Executable(set) ? set : "";
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // The order of the directories in PATH comes first; the order of these names matters only
    // within one directory.
    for (const char* name : {"chromium", "chromium-browser"}) {
      // An empty entry in PATH stands for the current directory, as it does for a shell.
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (Executable(candidate)) return candidate;
    }
  }
  return "";
}

std::vector<mse_played_t> PlayThroughMse(const std::string& chromium, const std::vector<mse_stream_t>& streams,
                                         const std::string& dir) {
  const std::string page = dir + "/mse.html";
  // The stream is a temporary that closes here, so the page is fully written before the browser
  // loads it.
  std::ofstream(page, std::ios::trunc) << Page(streams);
  // A profile of its own keeps the run apart from the user's settings and from a browser that is
  // already open, which could otherwise take over the page and leave this process without its
  // output.
  const std::string profile = dir + "/chromium-profile";
  ::mkdir(profile.c_str(), 0700);
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required",
                                   "--enable-logging=stderr", "--v=0"};
  // The browser refuses to start as root with its sandbox on; a user keeps it.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + page);
  vdktest::ChildProcess browser(chromium, args, {}, dir);
  const std::string log = dir + "/stderr.txt";
  // The log is polled for the prefix because the browser stays open after the page has finished;
  // hence also the signal before Wait.
  const bool answered = vdktest::WaitForFileText(log, kResult, kGuard);
  browser.Signal(SIGTERM);
  browser.Wait();
  // Read again after the browser has exited, so that the text holds everything it wrote.
  const std::string text = vdktest::ReadText(log);
  const size_t at = text.find(kResult);
  if (!answered || at == std::string::npos) {
    // Only the last 4000 characters are shown; the comparison keeps the subtraction from wrapping
    // for a shorter log.
    ADD_FAILURE() << "no result from the page within " << kGuard.count() << " s; the browser wrote:\n"
                  << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    return {};
  }
  // The console line: ..."MSE-RESULT <json>", source: file://...
  const size_t begin = at + std::string(kResult).size();
  // The JSON is full of quotes, so its end is found by the longer text that follows the message in
  // the console line. Without that text, find gives npos, the count stays huge and substr runs to
  // the end of the log.
  return Parse(text.substr(begin, text.find("\", source: file://", begin) - begin));
}

}  // namespace qv::vdk::msetest
