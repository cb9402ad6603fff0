// FFmpeg-backed nodes of the test peer: real decoding, scaling and encoding
// with Debian's FFmpeg libraries, so that the client can be tested end to
// end against real pixels over the wire protocol. Test support only.
//
// The client's order of operations needs one output per input, ready within
// the same request cycle, so:
// - decoders run on one thread with AV_CODEC_FLAG_LOW_DELAY (media without
//   B-frames); recorded H.264 and H.265 frames come as 4-byte length-prefixed
//   NAL units and are turned into Annex B first, AV1 temporal units and JPEG
//   images (decoder "mjpeg") go in as they are;
// - encoders have no look-ahead and no B-frames beyond maxBFramesInSequence
//   (zero-latency tuning); MJPEG and GIF give one packet per frame; FLUSH
//   drains what is left;
// - decoder and rescaler outputs are header-only frames (frame id, width,
//   height, fixed header size 0, data size = raw picture size, no data); the
//   last 8 pictures of each node are kept, and a request naming any other
//   frame id is a protocol violation;
// - the rescaler applies size, crop and format ("yuv420p", "rgb8", empty:
//   the source's) through swscale with the algorithm field as its flags, and
//   the flips; rotation and scale_to_fit are logged as not supported;
// - encoders: "h264", "h265", "av1", "jpg" and "mjpeg" (full range, a fixed
//   quality when qualityCoefficient is 0), "gif" (the first packet is the
//   header and the first image, with fixedHeaderSize the header's length;
//   later packets are image blocks; no trailer; each image's delay is the
//   time since the previous one, divided by gifSpeedupFactor, the first
//   one's 10 centiseconds), "" (the original frame: one lossless intra frame,
//   H.264 with quantiser 0 for H.264 sources, intra in the source codec
//   otherwise). H.264 and H.265 packets are 4-byte length-prefixed with the
//   parameter sets at every key frame; pictures are converted to the pixel
//   format the encoder needs; bitrate, GOP, profile, preset, tuning and
//   forced key frames are passed where the encoder has them;
// - replies stay under 0x7FFFFF bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kwel::avcodec::testpeer {

struct peer_request_t;

// One reply to a GET_FRAME.
struct ffmpeg_output_t {
  uint64_t frameId = 0;
  uint16_t width = 0, height = 0;
  uint32_t fixedHeaderSize = 0;
  uint32_t dataSize = 0;
  std::vector<uint8_t> data;  // empty: a header-only frame
};

// The nodes and pictures of one connection; used on its thread only. Every
// operation returns "" or the text of the failure, which closes the
// connection.
class FfmpegNodes {
 public:
  FfmpegNodes();
  ~FfmpegNodes();
  FfmpegNodes(const FfmpegNodes&) = delete;
  FfmpegNodes& operator=(const FfmpegNodes&) = delete;

  std::string Create(uint64_t nodeId, const peer_request_t& request);
  std::string Decode(uint64_t nodeId, const peer_request_t& request);
  std::string Rescale(uint64_t nodeId, uint64_t srcFrameId);
  std::string Encode(uint64_t nodeId, const peer_request_t& request);
  std::string Flush(uint64_t nodeId);
  void Close(uint64_t nodeId);
  // The next output of a node, false when it has none.
  bool TakeOutput(uint64_t nodeId, ffmpeg_output_t& output);

 private:
  struct node_t;
  struct picture_t;
  std::string Keep(node_t& node, picture_t picture);
  std::string EncodePicture(node_t& node, const picture_t* picture, int64_t pts, bool forceKeyFrame);

  std::map<uint64_t, std::unique_ptr<node_t>> nodes_;
  std::map<uint64_t, std::unique_ptr<picture_t>> pictures_;
  uint64_t nextFrameId_ = 1;
};

}  // namespace kwel::avcodec::testpeer
