// The fragmented MP4 writer over real streams made by ffmpeg: the output
// must decode bit-exact, carry the times that were written and place every
// payload where its trun says, in stream and in chunked mode.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_media/codecinfo.h"
#include "kwel_mediaformats/writerfmp4.h"
#include "support/fmp4walk.h"
#include "support/mediastreams.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using namespace kwel::media;
using namespace kwel::mediaformats::testing;

constexpr uint32_t kVideoRate = 90000;
constexpr int64_t kFrameTicks = 3600;  // 25 fps

// Collects both output modes: the stream bytes, and the chunks reassembled
// into fragments the way a chunked receiver does it.
class Collector : public WriterFMP4::Observer {
 public:
  bool OnProgressiveStart() override { return true; }
  bool OnInitSegmentDone(uint64_t, uint64_t) override { return true; }
  bool OnFragmentStart(int64_t) override { return true; }
  bool OnFragmentEnd(int64_t) override { return true; }
  bool OnProgressiveData(uint8_t, const uint8_t* data, uint64_t size) override {
    stream.insert(stream.end(), data, data + size);
    return true;
  }
  bool OnChunk(uint8_t kind, const uint8_t* data, uint64_t size) override {
    kinds.push_back(kind);
    const Bytes bytes = data != nullptr ? Bytes(data, data + size) : Bytes();
    switch (kind) {
      case WriterFMP4::kChunkCodecs:
        codecs.assign(bytes.begin(), bytes.end());
        break;
      case WriterFMP4::kChunkMoov:
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        break;
      case WriterFMP4::kChunkMoof:
        moof.insert(moof.end(), bytes.begin(), bytes.end());
        break;
      case WriterFMP4::kChunkVideoBuffer:
        video.insert(video.end(), bytes.begin(), bytes.end());
        break;
      case WriterFMP4::kChunkAudioBuffer:
        audio.insert(audio.end(), bytes.begin(), bytes.end());
        break;
      case WriterFMP4::kChunkMdatHeader:
        mdat = bytes;
        break;
      case WriterFMP4::kChunkEnd:
        for (const Bytes* part : {&moof, &mdat, &video, &audio}) stream.insert(stream.end(), part->begin(), part->end());
        moof.clear();
        mdat.clear();
        video.clear();
        audio.clear();
        break;
      default:
        break;
    }
    return true;
  }

  Bytes stream;
  std::vector<uint8_t> kinds;
  std::string codecs;

 private:
  Bytes moof, mdat, video, audio;
};

struct source_t {
  codec_type_t codec = CODEC_VIDEO_H264;
  std::vector<es_frame_t> frames;
  std::vector<uint32_t> cts;  // composition offsets in 90 kHz; empty: none
  std::vector<Bytes> audio;   // ADTS frames, 48 kHz
};

// Describes the video track from the first key frame's codec info, as the
// timelapse stream does.
struct tracks_t {
  std::unique_ptr<codec_info_video_t> videoInfo;
  std::unique_ptr<codec_info_audio_aac_t> audioInfo;
  track_info_t video;
  track_info_t audio;
};

std::unique_ptr<tracks_t> Describe(const source_t& s) {
  auto t = std::make_unique<tracks_t>();
  const es_frame_t& key = s.frames.front();
  int32_t error = 0;
  if (s.codec == CODEC_VIDEO_H264) {
    t->videoInfo.reset(codec_info_video_h264_t::GetInstance(key.data.data(), key.data.size(), kVideoRate, error));
  } else if (s.codec == CODEC_VIDEO_H265) {
    t->videoInfo.reset(codec_info_video_h265_t::GetInstance(key.data.data(), key.data.size(), kVideoRate, error));
  } else {
    t->videoInfo.reset(codec_info_video_av1_t::GetInstance(key.data.data(), key.data.size(), kVideoRate, error));
  }
  if (!t->videoInfo) return nullptr;
  const codec_info_video_t& info = *t->videoInfo;
  track_info_t& v = t->video;
  v.codec_bytes = info.GetCodecBytes();
  v.codec_bytes_size = info.GetCodecBytesSize();
  v.sample_duration = static_cast<uint32_t>(info.GetLogicalDuration());
  v.timescale = kVideoRate;
  v.width = info._width;
  v.height = info._height;
  v.fps = static_cast<uint32_t>(info.GetFPS());
  v.sample_durations = 1;
  v.codec_string = info.rfc6381Codec;
  v.codec = s.codec;
  if (!s.audio.empty()) {
    media_frame_t frame;
    frame.codec = CODEC_AUDIO_AAC;
    frame.data = s.audio.front().data();
    frame.size = s.audio.front().size();
    t->audioInfo.reset(codec_info_audio_aac_t::GetInstance(frame, error));
    if (!t->audioInfo) return nullptr;
    track_info_t& a = t->audio;
    a.codec_bytes = t->audioInfo->audioSpecificConfig;
    a.codec_bytes_size = sizeof(t->audioInfo->audioSpecificConfig);
    a.sample_duration = 1024;
    a.timescale = t->audioInfo->clockRate;
    a.sample_durations = 1;
    a.codec_string = t->audioInfo->rfc6381Codec;
    a.codec = CODEC_AUDIO_AAC;
  }
  return t;
}

// Writes the source with the timelapse settings (one millisecond fragments,
// per-sample durations, clock sync flag without clock syncs) and closes the
// last fragment. keyFrameMode: a fragment per key frame instead.
void WriteSource(const source_t& s, const tracks_t& tracks, bool chunked, Collector& out, bool keyFrameMode = false) {
  const stream_timestamp_t duration{1, 1000};
  int32_t error = 0;
  auto writer = WriterFMP4::Create("media", s.audio.empty() ? nullptr : &tracks.audio, &tracks.video, chunked,
                                   &duration, keyFrameMode, true, &out, &error);
  ASSERT_NE(writer, nullptr) << error;
  size_t nextAudio = 0;
  for (size_t i = 0; i < s.frames.size(); ++i) {
    const dts_cts_t ts{{static_cast<int64_t>(i) * kFrameTicks, kVideoRate}, s.cts.empty() ? 0u : s.cts[i]};
    ASSERT_EQ(writer->WriteVideoData(s.frames[i].data.data(), s.frames[i].data.size(), &ts, s.frames[i].key, s.codec),
              0)
        << i;
    // The audio of this frame's 40 ms.
    while (nextAudio < s.audio.size() &&
           static_cast<int64_t>(nextAudio) * 1024 * kVideoRate / 48000 < static_cast<int64_t>(i + 1) * kFrameTicks) {
      const dts_cts_t ats{{static_cast<int64_t>(nextAudio) * 1024, 48000}, 0};
      ASSERT_EQ(writer->WriteAudioData(s.audio[nextAudio].data(), s.audio[nextAudio].size(), &ats), 0);
      ++nextAudio;
    }
  }
  // The audio after the last video frame goes into the last fragment.
  for (; nextAudio < s.audio.size(); ++nextAudio) {
    const dts_cts_t ats{{static_cast<int64_t>(nextAudio) * 1024, 48000}, 0};
    ASSERT_EQ(writer->WriteAudioData(s.audio[nextAudio].data(), s.audio[nextAudio].size(), &ats), 0);
  }
  ASSERT_TRUE(writer->CloseFragment(nullptr, nullptr));
}

std::vector<std::string> AudioHashes(const std::string& path) {
  const run_result_t r = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f",
                                     "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> hashes;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

// (pts, duration) of each video packet, in decode order.
std::vector<std::pair<int64_t, std::string>> VideoPackets(const std::string& path) {
  const run_result_t r = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                     "packet=pts,duration", "-of", "csv=p=0", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<int64_t, std::string>> packets;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.emplace_back(std::stoll(line.substr(0, comma)), line.substr(comma + 1));
  }
  return packets;
}

class WriterFMP4MediaTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTime(1767225600LL * 1000000000LL, true); }
  void TearDown() override { SetTime(0, false); }

  std::string Write(const Bytes& bytes, const std::string& name) { return dir.WriteFile(name, bytes); }

  TempDir dir;
};

struct media_case_t {
  const char* name;
  codec_type_t codec;
  const char* stream;
  bool audio;
};

class WriterFMP4PlayableTest : public WriterFMP4MediaTest, public ::testing::WithParamInterface<media_case_t> {};

TEST_P(WriterFMP4PlayableTest, DecodesBitExactWithTheWrittenTimes) {
  const media_case_t& c = GetParam();
  source_t s;
  s.codec = c.codec;
  const std::string stream = MediaDir() + "/" + c.stream;
  s.frames = ReadVideo(stream, c.codec);
  ASSERT_FALSE(s.frames.empty());
  if (c.audio) s.audio = ReadAdts(MediaDir() + "/a.aac");
  const auto tracks = Describe(s);
  ASSERT_NE(tracks, nullptr);
  Collector out;
  WriteSource(s, *tracks, false, out);
  const std::string path = Write(out.stream, "out.mp4");

  const run_result_t decode =
      RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");
  EXPECT_EQ(VideoFrameHashes(path), HashesOfFramemd5(stream + ".framemd5"));
  if (c.audio) {
    EXPECT_EQ(AudioHashes(path), AudioHashes(MediaDir() + "/a.aac"));
  }

  const auto packets = VideoPackets(path);
  ASSERT_EQ(packets.size(), s.frames.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].first, static_cast<int64_t>(i) * kFrameTicks) << i;
    // ffprobe passes AV1 packets through a parser that drops their
    // durations; the trun entries are checked below for every codec.
    if (i + 1 < packets.size() && c.codec != CODEC_VIDEO_AV1) {
      EXPECT_EQ(packets[i].second, std::to_string(kFrameTicks)) << i;
    }
  }

  const auto moofs = Fragments(out.stream);
  ASSERT_EQ(moofs.size(), s.frames.size());
  for (size_t i = 0; i < moofs.size(); ++i) {
    EXPECT_EQ(moofs[i].sequence, i + 1);
    const traf_t& video = moofs[i].trafs.at(0);  // the first traf is the video one
    ASSERT_EQ(video.samples.size(), 1u);
    // The last fragment closes at the latest presentation written, which is
    // the last video frame itself unless audio runs on.
    if (i + 1 < moofs.size() || !c.audio) {
      EXPECT_EQ(video.samples[0].duration, i + 1 < moofs.size() ? kFrameTicks : 0) << i;
    }
    if (c.codec != CODEC_VIDEO_AV1) {  // AV1 samples lose their temporal delimiter
      const Bytes& frame = s.frames[i].data;
      const size_t data = moofs[i].moofOffset + static_cast<size_t>(video.dataOffset);
      ASSERT_LE(data + frame.size(), out.stream.size());
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.stream.begin() + data)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, WriterFMP4PlayableTest,
                         ::testing::Values(media_case_t{"H264", CODEC_VIDEO_H264, "a.h264", false},
                                           media_case_t{"H265", CODEC_VIDEO_H265, "a.h265", false},
                                           media_case_t{"AV1", CODEC_VIDEO_AV1, "a.av1", false},
                                           media_case_t{"H264Aac", CODEC_VIDEO_H264, "a.h264", true}),
                         [](const ::testing::TestParamInfo<media_case_t>& info) {
                           return std::string(info.param.name);
                         });

// With B-frames the frames still decode to the source's pictures; every
// presentation time comes out later by the first composition offset, since
// tfdt carries the first sample's presentation time. One fragment per key
// frame here: every key frame of the stream has the same offset. (With one
// frame per fragment each fragment would be shifted by its own frame's
// offset, which scrambles the decode order; the only producer has no
// B-frames.)
TEST_F(WriterFMP4MediaTest, BFramesDecodeWithTimesShiftedByTheFirstOffset) {
  source_t s;
  s.frames = ReadAnnexB(MediaDir() + "/bf.h264", CODEC_VIDEO_H264);
  const Bytes times = ReadFile(MediaDir() + "/bf.h264.pts");
  std::istringstream in(std::string(times.begin(), times.end()));
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    const int64_t pts = std::stoll(line.substr(0, comma));
    const int64_t dts = std::stoll(line.substr(comma + 1));
    s.cts.push_back(static_cast<uint32_t>((pts - dts) * kVideoRate / 12800));
  }
  ASSERT_EQ(s.cts.size(), s.frames.size());
  ASSERT_GT(s.cts.front(), 0u);
  const auto tracks = Describe(s);
  ASSERT_NE(tracks, nullptr);
  Collector out;
  WriteSource(s, *tracks, false, out, true);
  const std::string path = Write(out.stream, "bf.mp4");
  EXPECT_EQ(VideoFrameHashes(path), HashesOfFramemd5(MediaDir() + "/bf.h264.framemd5"));
  const auto packets = VideoPackets(path);
  ASSERT_EQ(packets.size(), s.frames.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].first, static_cast<int64_t>(i) * kFrameTicks + s.cts[i] + s.cts.front()) << i;
  }
}

TEST_F(WriterFMP4MediaTest, ChunksReassembleToTheStreamBytes) {
  source_t s;
  s.frames = ReadAnnexB(MediaDir() + "/a.h264", CODEC_VIDEO_H264);
  s.frames.resize(30);
  s.audio = ReadAdts(MediaDir() + "/a.aac");
  s.audio.resize(56);
  const auto tracks = Describe(s);
  ASSERT_NE(tracks, nullptr);
  Collector stream;
  WriteSource(s, *tracks, false, stream);
  Collector chunked;
  WriteSource(s, *tracks, true, chunked);
  EXPECT_EQ(chunked.stream, stream.stream);
  EXPECT_EQ(chunked.codecs, tracks->video.codec_string + "," + tracks->audio.codec_string);
  EXPECT_EQ(chunked.codecs.substr(0, 5), "avc1.");
  EXPECT_NE(chunked.codecs.find(",mp4a.40.2"), std::string::npos);

  // 248, 250, then per fragment BEGIN, payloads, MOOF pieces, HEADER_MDAT, END.
  ASSERT_GE(chunked.kinds.size(), 3u);
  EXPECT_EQ(chunked.kinds[0], WriterFMP4::kChunkCodecs);
  EXPECT_EQ(chunked.kinds[1], WriterFMP4::kChunkMoov);
  enum { kOpen, kPayloads, kMoof, kMdat, kEnded } state = kEnded;
  size_t fragments = 0;
  for (size_t i = 2; i < chunked.kinds.size(); ++i) {
    const uint8_t k = chunked.kinds[i];
    SCOPED_TRACE("chunk " + std::to_string(i) + " kind " + WriterFMP4::ChunkKindName(k));
    switch (k) {
      case WriterFMP4::kChunkBegin:
        EXPECT_EQ(state, kEnded);
        state = kOpen;
        break;
      case WriterFMP4::kChunkVideoBuffer:
      case WriterFMP4::kChunkAudioBuffer:
        EXPECT_TRUE(state == kOpen || state == kPayloads);
        state = kPayloads;
        break;
      case WriterFMP4::kChunkMoof:
        EXPECT_TRUE(state == kPayloads || state == kMoof);
        state = kMoof;
        break;
      case WriterFMP4::kChunkMdatHeader:
        EXPECT_EQ(state, kMoof);
        state = kMdat;
        break;
      case WriterFMP4::kChunkEnd:
        EXPECT_EQ(state, kMdat);
        state = kEnded;
        ++fragments;
        break;
      default:
        ADD_FAILURE() << "unexpected kind";
    }
  }
  EXPECT_EQ(state, kEnded);
  EXPECT_EQ(fragments, s.frames.size());
}

}  // namespace
}  // namespace kwel::mediaformats
