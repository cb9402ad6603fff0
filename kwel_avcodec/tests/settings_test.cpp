/*
 * Pins down the settings records as values: their defaults, their printed form and their copying.
 * The first two tests compare ToString output with fixed text, so a changed default, field order
 * or number format shows up here. The last one destroys the sources of copied records and then
 * reads the copies, which must own their strings.
 */
#include "kwel_avcodec/settings.h"

#include <gtest/gtest.h>

#include <memory>

namespace kwel::avcodec {
namespace {

// The text of a default stream record, one line, as log readers see it.
constexpr const char* kDefaultStreamText =
    "rescale=[engine=0 gpuIndex=0 algorithm=2 targetFormatName= targetResolution=w=0 h=0 crop=left=0 top=0 "
    "width=0 height=0 vflip=0 hflip=0 scale_to_fit=0 rotation_degrees=0] encoding=[differentiator=0 engine=0 "
    "gpuIndex=0 codecName=h264 bitrate=1000000 qualityCoefficient=0 rcLookAhead=-1 referenceFramesCount=1 "
    "gopSize=60 maxBFramesInSequence=0 annexB=0 emulatedFps=0 gifSpeedupFactor=1.000000 profile=high level=4.0 "
    "preset=medium tuning= disableInternalCache=0 witnessFiles=]";

TEST(TranscodedStreamSettings, DefaultRecordPrintsTheGoldenLine) {
  const transcoded_stream_settings_t settings;
  // The whole line is compared, so adding, renaming or reordering a printed field means updating
  // the golden text too.
  EXPECT_EQ(ToString(settings), kDefaultStreamText);
  EXPECT_EQ(settings.encoder.rcLookAhead, -1);
  EXPECT_EQ(settings.encoder.referenceFramesCount, 1);
  EXPECT_EQ(settings.encoder.gopSize, 60);
  EXPECT_EQ(settings.encoder.gifSpeedupFactor, 1.0);
  EXPECT_EQ(settings.rescaler.algorithm, 2);
  // userData does not appear in the printed line, so its default needs a check of its own.
  EXPECT_EQ(settings.userData, nullptr);
}

TEST(TranscodedStreamSettings, WideValuesPrintWhole) {
  transcoded_stream_settings_t settings;
  // 70000 does not fit in 16 bits; a narrowed field would print 4464.
  settings.rescaler.targetResolution = {70000, 10};
  settings.rescaler.crop = {1, 2, 3, 4};
  settings.rescaler.vflip = 1;
  settings.rescaler.rotation_degrees = 270;
  settings.rescaler.targetFormatName = "rgb8";
  // 258 does not fit in one byte; it would come out as 2.
  settings.encoder.maxBFramesInSequence = 258;
  settings.encoder.rcLookAhead = 40;
  settings.encoder.gifSpeedupFactor = 2.5;
  settings.encoder.emulatedFps = 60;
  settings.encoder.tuning = "zerolatency";
  settings.encoder.witnessFiles = "/tmp/w";
  EXPECT_EQ(ToString(settings.rescaler),
            "engine=0 gpuIndex=0 algorithm=2 targetFormatName=rgb8 targetResolution=w=70000 h=10 crop=left=1 top=2 "
            "width=3 height=4 vflip=1 hflip=0 scale_to_fit=0 rotation_degrees=270");
  const std::string encoder = ToString(settings.encoder);
  // The spaces around the needle make it match the whole value: 40 would otherwise also be found
  // in 400.
  EXPECT_NE(encoder.find(" rcLookAhead=40 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find(" maxBFramesInSequence=258 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find(" emulatedFps=60 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find(" gifSpeedupFactor=2.500000 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find(" tuning=zerolatency disableInternalCache=0 witnessFiles=/tmp/w"), std::string::npos);
}

TEST(TranscodedStreamSettings, CopiesOutliveTheirSources) {
  int owner = 0;
  // Held by pointer so that the test can destroy it halfway through.
  auto source = std::make_unique<transcoder_settings_t>();
  // Strings this long do not fit in the small buffer inside a std::string, so a copy that shared
  // storage with its source would be left dangling.
  source->decoder.codecName = std::string(100, 'd');
  transcoded_stream_settings_t stream;
  stream.encoder.profile = std::string(200, 'p');
  stream.rescaler.targetFormatName = std::string(300, 'f');
  stream.userData = &owner;
  source->streams.push_back(stream);

  transcoder_settings_t copy = *source;
  source.reset();  // the source goes first
  ASSERT_EQ(copy.streams.size(), 1u);
  EXPECT_EQ(copy.decoder.codecName, std::string(100, 'd'));
  EXPECT_EQ(copy.streams[0].encoder.profile, std::string(200, 'p'));
  EXPECT_EQ(copy.streams[0].rescaler.targetFormatName, std::string(300, 'f'));
  // The record copies the address and does not own what it points to; whoever sets userData must
  // keep the object alive.
  EXPECT_EQ(copy.streams[0].userData, &owner);  // plain pointer copy

  auto assigned = std::make_unique<transcoded_stream_settings_t>();
  *assigned = copy.streams[0];
  // Destroys the element that assigned was copied from, which puts assignment to the same test as
  // copy construction.
  copy.streams.clear();  // now the copy goes first
  EXPECT_EQ(assigned->encoder.profile, std::string(200, 'p'));
}

}  // namespace
}  // namespace kwel::avcodec
