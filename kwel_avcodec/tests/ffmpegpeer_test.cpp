// The transcoder graph end to end over the wire protocol, against the test
// peer's FFmpeg mode: recorded H.264, H.265 and AV1 access units decoded,
// scaled and encoded for real, and the outputs checked with ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_avcodec/transcoder.h"
#include "kwel_media/codecinfo.h"
#include "support/mediastreams.h"
#include "support/peerfixture.h"

namespace kwel::avcodec::testing {
namespace {

using kwel::media::dts_cts_t;
using kwel::mediaformats::testing::Bytes;
using kwel::mediaformats::testing::es_frame_t;
using kwel::mediaformats::testing::HashesOfFramemd5;
using kwel::mediaformats::testing::MediaDir;
using kwel::mediaformats::testing::ReadAnnexB;
using kwel::mediaformats::testing::ReadFile;
using kwel::mediaformats::testing::ReadObus;
using kwel::mediaformats::testing::RunProgram;
using kwel::mediaformats::testing::VideoFrameHashes;
using kwel::mediaformats::testing::WriteFile;

// Enough to pass the GOP of 10 that Add() sets, so the H.264 output must hold a second key frame,
// at index 10.
constexpr size_t kFrames = 12;  // a key frame and eleven more
constexpr int kSourceWidth = 320, kSourceHeight = 240;

struct codec_case_t {
  const char* name;  // decoder codec name
  const char* file;  // in the generated media
};

// Packets per stream name.
class Collector : public TranscoderObserver {
 public:
  // Says yes to every frame, so each stream should end up with exactly as many packets as there
  // were source frames.
  bool ShouldTranscode(const void*, const dts_cts_t*, bool) override { return true; }
  bool ShouldCloseEncoder(const void*, const dts_cts_t*, bool) override { return false; }
  // Files a copy of the packet under the stream's name. The userData pointer must be the address
  // of a std::string that is still alive, which is what Add() passes. The bytes are copied, so the
  // packets can be examined after the transcoder has moved on.
  int SignalTranscodedFrame(const void* userData, uint16_t width, uint16_t height, const void* data,
                            uint32_t dataSize, uint32_t fixedHeaderSize, const dts_cts_t* ts) override {
    packet_t p;
    p.width = width;
    p.height = height;
    p.fixedHeaderSize = fixedHeaderSize;
    p.dts = ts->dts.value;
    p.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + dataSize);
    packets[*static_cast<const std::string*>(userData)].push_back(std::move(p));
    return 0;
  }

  struct packet_t {
    uint16_t width, height;
    uint32_t fixedHeaderSize;
    int64_t dts;
    Bytes data;
  };
  std::map<std::string, std::vector<packet_t>> packets;
};

// Replaces each 4-byte big-endian length with a start code, because ffmpeg's raw H.264 reader
// finds units by start codes. For example, 00 00 00 02 67 42 becomes 00 00 00 01 67 42.
Bytes ToAnnexB(const Bytes& in) {
  Bytes out;
  for (size_t at = 0; at + 4 <= in.size();) {
    const uint32_t n = (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
    at += 4;
    // A length that runs past the end stops the conversion, and the units before it are kept. The
    // test would then notice through the frame count or the hashes.
    if (n > in.size() - at) break;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), in.begin() + at, in.begin() + at + n);
    at += n;
  }
  return out;
}

// Raw yuv420p pictures of a file as ffmpeg decodes them (first count ones),
// scaled with the given filter when not empty.
std::vector<Bytes> DecodeRaw(const std::string& path, const std::string& filter, int width, int height,
                             size_t count, const std::vector<std::string>& inputOptions = {}) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  // Input options have to precede -i, since ffmpeg applies options to the file that follows them.
  argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
  argv.insert(argv.end(), {"-i", path, "-frames:v", std::to_string(count)});
  if (!filter.empty()) argv.insert(argv.end(), {"-vf", filter});
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
  const auto r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  // In yuv420p the luma plane takes width * height bytes and the two chroma planes a quarter of
  // that each: 320x240 gives 76800 + 19200 + 19200 = 115200.
  const size_t frameSize = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<Bytes> frames;
  // Only whole pictures are cut out. A short tail is dropped, so callers check the number of
  // pictures they get back.
  for (size_t at = 0; at + frameSize <= r.out.size(); at += frameSize) {
    frames.emplace_back(r.out.begin() + static_cast<std::ptrdiff_t>(at),
                        r.out.begin() + static_cast<std::ptrdiff_t>(at + frameSize));
  }
  return frames;
}

// Peak signal-to-noise ratio in dB over all bytes of two pictures, where higher means closer.
// Pictures of different sizes, or empty ones, score 0 and so fail any threshold.
double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  // Identical pictures would divide by zero, so they get 99, well above the threshold used here.
  // For scale, a mean squared error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns the requested fields of the first video stream as one comma-separated line. ffprobe
// prints them in its own order, not in the order of the request, so expected strings must follow
// that order. With countFrames it decodes the whole file, which is what fills nb_read_frames.
std::string Probe(const std::string& path, const std::string& entries, bool countFrames = false) {
  std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0"};
  if (countFrames) argv.push_back("-count_frames");
  argv.insert(argv.end(), {"-show_entries", "stream=" + entries, "-of", "csv=p=0", path});
  const auto r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// Runs each test once per source codec. The base fixture supplies the peer, the session and a
// scratch directory; this class adds the recorded source, a transcoder bound to the session, and
// streams that report to one collector.
class FfmpegPeerTest : public PeerTest, public ::testing::WithParamInterface<codec_case_t> {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // FFmpeg mode is switched on before the session connects, so the nodes it creates are real
    // codecs from the start.
    peer_.EnableFfmpeg();
    Connect();
  }

  std::vector<es_frame_t> Source() const {
    const std::string path = MediaDir() + "/" + GetParam().file;
    // AV1 recordings are split into OBUs, the other two into Annex B access units with the parser
    // for their own codec.
    std::vector<es_frame_t> frames = std::string(GetParam().name) == "av1"
                                         ? ReadObus(path)
                                         : ReadAnnexB(path, std::string(GetParam().name) == "h265"
                                                                ? kwel::media::CODEC_VIDEO_H265
                                                                : kwel::media::CODEC_VIDEO_H264);
    EXPECT_GE(frames.size(), kFrames);
    frames.resize(kFrames);
    // Decoding can only begin at a key frame, so the recording has to open with one.
    EXPECT_TRUE(frames[0].key);
    return frames;
  }

  std::unique_ptr<Transcoder> Make() {
    transcoder_settings_t settings;
    settings.remoteSession = session_.get();
    settings.decoder.codecName = GetParam().name;
    settings.decoder.decoderFlag = 1;
    // Starts out as a failure value, so the check below also proves that Create writes 0 on
    // success.
    int err = -1;
    auto transcoder = Transcoder::Create(settings, &collector_, &err);
    EXPECT_EQ(err, 0);
    return transcoder;
  }

  void Add(Transcoder& transcoder, const std::string& name, const std::string& codec, uint32_t width) {
    names_.push_back(name);
    transcoded_stream_settings_t stream;
    // A height of 0 leaves it to be derived from the source's aspect ratio: the tests expect 160
    // to become 160x120 from 320x240. A width of 0 as well keeps the source size.
    stream.rescaler.targetResolution = {width, 0};
    stream.encoder.codecName = codec;
    stream.encoder.gopSize = 10;
    stream.encoder.preset = "ultrafast";
    stream.encoder.bitrate = 300000;
    // The stream keeps this address as its userData. A deque does not move its elements on
    // push_back, whereas a vector could, and that would leave earlier streams with dangling names.
    stream.userData = &names_.back();
    // ASSERT returns from this helper only, not from the test that called it; the failure is still
    // recorded.
    ASSERT_EQ(transcoder.AddStream(&stream), 0);
  }

  Collector collector_;
  std::deque<std::string> names_;
};

TEST_P(FfmpegPeerTest, RecordedFramesBecomeImagesAndStreams) {
  const std::vector<es_frame_t> source = Source();
  auto transcoder = Make();
  ASSERT_TRUE(transcoder);
  Add(*transcoder, "full", "jpg", 0);
  Add(*transcoder, "small", "jpg", 160);
  // Shares its 160-wide target with "small" and "gif", so several encoders are fed at one size
  // beside the full-size stream.
  Add(*transcoder, "h264", "h264", 160);
  Add(*transcoder, "gif", "gif", 160);
  const bool h264Source = std::string(GetParam().name) == "h264";
  // An empty codec name asks for the original frames. That is tested for H.264 alone, where the
  // output can be compared hash for hash.
  if (h264Source) Add(*transcoder, "original", "", 0);
  for (size_t i = 0; i < source.size(); ++i) {
    // Steps of 3600 ticks are 40 ms on a 90 kHz clock, or 25 frames a second.
    const dts_cts_t ts = Timestamp(static_cast<int64_t>(i) * 3600);
    ASSERT_EQ(transcoder->Transcode(source[i].data.data(), source[i].data.size(), &ts, false), 0) << i;
  }
  ASSERT_EQ(transcoder->Flush(), 0);
  // The message after << is evaluated only when the assertion fails, so element 0 exists whenever
  // it is read.
  ASSERT_TRUE(peer_.Violations().empty()) << peer_.Violations()[0];

  // JPEG images: one per frame and stream, of the stream's size, each
  // closest to the source frame whose time it carries.
  const std::string sourcePath = MediaDir() + "/" + GetParam().file;
  struct image_case_t {
    const char* stream;
    int width, height;
    std::string filter;
  };
  const image_case_t images[] = {{"full", kSourceWidth, kSourceHeight, ""},
                                 {"small", 160, 120, "scale=160:120:flags=bilinear"}};
  for (const auto& image : images) {
    SCOPED_TRACE(image.stream);
    const auto& packets = collector_.packets[image.stream];
    ASSERT_EQ(packets.size(), kFrames);
    const std::vector<Bytes> reference = DecodeRaw(sourcePath, image.filter, image.width, image.height, kFrames);
    ASSERT_EQ(reference.size(), kFrames);
    // Each packet is a whole JPEG image: read back to back, they make an
    // MJPEG stream of as many pictures (one ffmpeg run per stream).
    Bytes all;
    for (size_t i = 0; i < packets.size(); ++i) {
      // Packets must arrive in source order with the source's own times: 0, 3600, 7200 and so on.
      EXPECT_EQ(packets[i].dts, static_cast<int64_t>(i) * 3600);
      EXPECT_EQ(packets[i].width, image.width);
      ASSERT_GT(packets[i].data.size(), 4u);
      // A JPEG image opens with the marker FF D8 and closes with FF D9. Checking both ends shows
      // that the packet is neither cut short nor padded.
      EXPECT_EQ(packets[i].data[0], 0xFF);
      EXPECT_EQ(packets[i].data[1], 0xD8);
      EXPECT_EQ(packets[i].data[packets[i].data.size() - 1], 0xD9);
      all.insert(all.end(), packets[i].data.begin(), packets[i].data.end());
    }
    const std::string path = dir_.File(std::string(image.stream) + ".mjpeg");
    WriteFile(path, all);
    EXPECT_EQ(Probe(path, "codec_name,width,height,nb_read_frames", true),
              "mjpeg," + std::to_string(image.width) + "," + std::to_string(image.height) + "," +
                  std::to_string(kFrames));
    const std::vector<Bytes> decoded = DecodeRaw(path, "", image.width, image.height, kFrames, {"-f", "mjpeg"});
    ASSERT_EQ(decoded.size(), kFrames);
    for (size_t i = 0; i < decoded.size(); ++i) {
      size_t best = 0;
      for (size_t k = 0; k < reference.size(); ++k) {
        // The comparison is strict, so on a tie the earlier picture wins. Searching all twelve
        // references catches a picture that is good in itself but carries its neighbour's time,
        // which the threshold alone could let through in slow scenes.
        if (Psnr(decoded[i], reference[k]) > Psnr(decoded[i], reference[best])) best = k;
      }
      EXPECT_GE(Psnr(decoded[i], reference[i]), 30.0) << i;
      EXPECT_EQ(best, i);
    }
  }

  // H.264 of GOP 10: length-prefixed packets that start with an SPS at key
  // frames, which the recorder's parser takes and ffmpeg decodes.
  {
    const auto& packets = collector_.packets["h264"];
    ASSERT_EQ(packets.size(), kFrames);
    Bytes annexB;
    size_t keys = 0;
    for (const auto& p : packets) {
      ASSERT_GT(p.data.size(), 5u);
      // Bytes 0 to 3 are the length, so byte 4 is the NAL header, whose low five bits give the
      // type. Type 7 is an SPS: 0x67 & 0x1F = 7.
      if ((p.data[4] & 0x1F) == 7) {
        ++keys;
        int32_t error = -1;
        std::unique_ptr<kwel::media::codec_info_video_h264_t> info(
            kwel::media::codec_info_video_h264_t::GetInstance(p.data.data(), p.data.size(), 90000, error));
        ASSERT_TRUE(info) << error;
        EXPECT_EQ(info->_width, 160u);
        EXPECT_EQ(info->_height, 120u);
      }
      const Bytes converted = ToAnnexB(p.data);
      annexB.insert(annexB.end(), converted.begin(), converted.end());
    }
    EXPECT_EQ(keys, 2u);  // frames 0 and 10
    EXPECT_EQ(packets[0].data[4] & 0x1F, 7);
    EXPECT_EQ(packets[10].data[4] & 0x1F, 7);
    const std::string path = dir_.File("out.h264");
    WriteFile(path, annexB);
    EXPECT_EQ(Probe(path, "width,height,nb_read_frames", true), "160,120," + std::to_string(kFrames));
  }

  // GIF: the packets read as one animation.
  {
    const auto& packets = collector_.packets["gif"];
    ASSERT_EQ(packets.size(), kFrames);
    // A GIF header is 6 bytes of signature and version plus 7 of screen descriptor. More than 13
    // therefore means that a global colour table is counted in as well.
    EXPECT_GT(packets[0].fixedHeaderSize, 13u);
    EXPECT_EQ(std::string(packets[0].data.begin(), packets[0].data.begin() + 6), "GIF89a");
    // Only the first packet may carry the header; a second one in the middle would break the
    // joined file.
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].fixedHeaderSize, 0u);
    Bytes all;
    for (const auto& p : packets) all.insert(all.end(), p.data.begin(), p.data.end());
    const std::string path = dir_.File("out.gif");
    WriteFile(path, all);
    EXPECT_EQ(Probe(path, "codec_name,width,height,nb_read_frames", true), "gif,160,120," + std::to_string(kFrames));
  }

  // The original frames: lossless, so the pictures are the source's own.
  if (h264Source) {
    const auto& packets = collector_.packets["original"];
    ASSERT_EQ(packets.size(), kFrames);
    Bytes annexB;
    for (const auto& p : packets) {
      const Bytes converted = ToAnnexB(p.data);
      annexB.insert(annexB.end(), converted.begin(), converted.end());
    }
    const std::string path = dir_.File("original.h264");
    WriteFile(path, annexB);
    // The expected hashes were generated beside the recording and cover all of it, so they are cut
    // down to the frames sent.
    std::vector<std::string> want = HashesOfFramemd5(sourcePath + ".framemd5");
    want.resize(kFrames);
    EXPECT_EQ(VideoFrameHashes(path), want);
  }
}

// The lambda names each instance after its codec, so a failure reads as h265 rather than as an
// index.
INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegPeerTest,
                         ::testing::Values(codec_case_t{"h264", "a.h264"}, codec_case_t{"h265", "a.h265"},
                                           codec_case_t{"av1", "a.av1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// For requests that the peer must refuse. The refusals are the point of these tests, so the
// fixture is told to expect violations.
class FfmpegPeerStrictTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    peer_.EnableFfmpeg();
    Connect();
    violationsExpected_ = true;
  }
};

// Each case sends one request with an id the peer does not know, then checks the close, its logged
// reason and that the session has stopped working.
TEST_F(FfmpegPeerStrictTest, UnknownNodeOrFrameIdsCloseTheConnection) {
  struct case_t {
    const char* name;
    std::function<void(internal::remote::RemoteSessionImpl&)> request;
    std::string line;
  };
  const std::vector<uint8_t> nothing;
  const case_t cases[] = {
      {"node", [](auto& s) { (void)s.FlushNode(42); }, "unknown node id 42"},
      {"frame", [](auto& s) {
         rescaler_settings_t r;
         r.targetResolution = {160, 120};
         // The rescaler is created properly first, so its node id is valid and the frame id 7 is
         // the only thing wrong with the next request.
         const int64_t id = s.CreateRescaler(r);
         (void)s.Rescale(static_cast<uint64_t>(id), 7);
       },
       "unknown source frame id 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwel::testsupport::ClearCapturedLog();
    // The previous case dropped its session, so every case after the first needs a new connection.
    if (!session_) Connect();
    // Read before the request goes out, because the peer may close the connection at any moment
    // after it. The same number also identifies the connection in the expected log line.
    const int closed = peer_.ConnectionsClosed();
    c.request(*session_);
    ASSERT_TRUE(peer_.WaitForClosed(closed + 1));
    EXPECT_TRUE(Logged("TranscodePeer: connection " + std::to_string(closed) + " closed: " + c.line));
    internal::remote::RemoteFrame frame;
    EXPECT_LT(session_->GetFrame(1, frame), 0);  // the service is gone
    session_.reset();
  }
}

// Decodes nine pictures on one node, which pushes out the first. The second must still be usable
// as a rescaling source, while the first must be refused as unknown.
TEST_F(FfmpegPeerStrictTest, OnlyTheLastEightPicturesOfANodeAreKept) {
  const std::vector<es_frame_t> source = ReadAnnexB(MediaDir() + "/a.h264", kwel::media::CODEC_VIDEO_H264);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  const int64_t dec = session_->CreateDecoder(decoder);
  ASSERT_GE(dec, 0);
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < 9; ++i) {
    const dts_cts_t ts = Timestamp(static_cast<int64_t>(i) * 3600);
    ASSERT_EQ(session_->Decode(static_cast<uint64_t>(dec), source[i].data.data(), source[i].data.size(), ts), 0);
    internal::remote::RemoteFrame frame;
    // Each picture is fetched straight after its access unit, so the decoder has to return one
    // picture per unit without delay.
    ASSERT_EQ(session_->GetFrame(static_cast<uint64_t>(dec), frame), 1);
    EXPECT_EQ(frame.width, 320);
    // The reply describes the picture but leaves its pixels at the peer. The size is that of the
    // raw picture, 115200 bytes here.
    EXPECT_EQ(frame.data, nullptr);  // header-only
    EXPECT_EQ(frame.dataSize, 320u * 240 * 3 / 2);
    ids.push_back(frame.frameNodeId);
  }
  rescaler_settings_t r;
  r.targetResolution = {160, 120};
  const int64_t res = session_->CreateRescaler(r);
  // The scaled picture is kept on the rescaler's own list, so making it pushes nothing off the
  // decoder's.
  ASSERT_EQ(session_->Rescale(static_cast<uint64_t>(res), ids[1]), 0);  // still kept
  internal::remote::RemoteFrame frame;
  ASSERT_EQ(session_->GetFrame(static_cast<uint64_t>(res), frame), 1);
  EXPECT_EQ(frame.width, 160);
  EXPECT_EQ(frame.dataSize, 160u * 120 * 3 / 2);
  (void)session_->Rescale(static_cast<uint64_t>(res), ids[0]);  // gone
  // Waits for the close because the peer handles the request on its own side; the log line can be
  // relied on only after that.
  ASSERT_TRUE(peer_.WaitForClosed(1));
  EXPECT_TRUE(Logged("closed: unknown source frame id " + std::to_string(ids[0])));
}

}  // namespace
}  // namespace kwel::avcodec::testing
