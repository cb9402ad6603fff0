/*
 * Drives a LiveTimelapse call from the client's side and checks what came back. A reader thread
 * appends messages under a mutex and wakes the waiting test, which takes a copy of them once
 * enough have arrived or the stream has ended. The copy is split into records, from which one
 * checker builds an MP4 and a TZR file for ffmpeg, ffprobe and the TZR reader, and another builds
 * the pieces for browser playback.
 */
#include "support/livetimelapsetesting.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kwel_mediaformats/readerkwel.h"
#include "support/fmp4walk.h"
#include "support/mediastreams.h"

namespace qv::vdk::livetest {

namespace str = orvia::vexaron::streaming::v1;
namespace mt = kwel::mediaformats::testing;

std::vector<record_t> Records(const std::string& data) {
  std::vector<record_t> records;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) {
      ADD_FAILURE() << "a record header cut short at " << at;
      break;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
    // The length is 24 bits, high byte first, and leaves out the 4 header bytes: FA 00 01 02
    // announces 258 bytes of data, so the next record begins 262 bytes on.
    const size_t length = (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    // The header check above guarantees at least 4 bytes left, so this unsigned subtraction cannot
    // wrap.
    if (data.size() - at - 4 < length) {
      ADD_FAILURE() << "a record longer than the message at " << at;
      break;
    }
    records.push_back({p[0], data.substr(at + 4, length)});
    at += 4 + length;
  }
  return records;
}

std::unique_ptr<str::StreamingAPI::Stub> NarrowStub(const std::string& address) {
  grpc::ChannelArguments args;
  // The probe would let gRPC enlarge the flow-control window to suit the connection, and the
  // writes to an idle client would stall later.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Channels with equal address and arguments otherwise share one connection through the global
  // pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return str::StreamingAPI::NewStub(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

LiveClient::LiveClient(const std::string& address, const std::string& camera_id, bool read,
                       orvia::vexaron::types::v1::StreamChannel channel)
    : stub_(NarrowStub(address)) {
  // Bounds the whole call at 5 * 120 = 600 seconds, so a Read on a silent server ends at the
  // latest then.
  context_.set_deadline(std::chrono::system_clock::now() + 5 * kGuard);
  str::LiveTimelapseRequest request;
  request.set_camera_id(camera_id);
  request.set_channel(channel);
  reader_ = stub_->LiveTimelapse(&context_, request);
  if (read) StartReading();
}

LiveClient::~LiveClient() {
  // Cancel comes first so that a blocked Read returns. A client that never read gets its thread
  // only now, which drains the call, collects its status with Finish and gives join something to
  // wait for.
  context_.TryCancel();
  StartReading();
  thread_.join();
}

void LiveClient::StartReading() {
  // A thread stays joinable after its function has returned, so a second call never starts another
  // reader.
  if (!thread_.joinable()) thread_ = std::thread([this] { Read(); });
}

bool LiveClient::WaitForCount(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, kGuard, [&] { return messages_.size() >= count; });
}

grpc::Status LiveClient::WaitForEnd() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, kGuard, [&] { return ended_; })) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the stream did not end");
  }
  return status_;
}

std::vector<Response> LiveClient::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void LiveClient::Read() {
  Response message;
  while (reader_->Read(&message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    cv_.notify_all();
  }
  // Finish may block, so it runs without the lock and leaves Messages and WaitForCount usable. The
  // status is stored together with ended_, and WaitForEnd reads it only after seeing that flag.
  const grpc::Status status = reader_->Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  ended_ = true;
  cv_.notify_all();
}

namespace {

// An MP4 box begins with a 4-byte size, followed by its 4-character type.
std::string BoxType(const std::string& mp4) { return mp4.size() < 8 ? std::string() : mp4.substr(4, 4); }

}  // namespace

played_t Play(const std::vector<Response>& messages, const std::string& dir) {
  played_t played;
  std::string init;
  std::string mp4;
  std::string tzr;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const auto records = Records(messages[i].fmp4_data());
    EXPECT_EQ(records.size(), 3u);
    if (records.size() != 3) continue;
    EXPECT_EQ(records[0].type, 0xF8);
    EXPECT_EQ(records[0].data.rfind("avc1.", 0), 0u) << records[0].data;
    EXPECT_EQ(records[1].type, 0xFA);
    EXPECT_EQ(records[2].type, 0xFE);
    if (init.empty()) {
      init = records[1].data;
      EXPECT_EQ(BoxType(init), "ftyp");
      mp4 = init;
    }
    EXPECT_EQ(records[1].data, init);
    EXPECT_EQ(BoxType(records[2].data), "moof");
    mp4 += records[2].data;
    EXPECT_FALSE(messages[i].tzr_data().empty());
    tzr += messages[i].tzr_data();
  }
  const std::string mp4_path = dir + "/live.mp4";
  // The temporary stream closes at the end of the statement, so the file is complete before ffmpeg
  // opens it.
  std::ofstream(mp4_path, std::ios::binary) << mp4;
  const auto decoded = mt::RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", mp4_path, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.err, "");
  const auto probed = mt::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                      "-show_entries", "stream=codec_name,width,nb_read_frames", "-of", "csv=p=0",
                                      mp4_path});
  EXPECT_EQ(probed.status, 0) << probed.err;
  played.probe = probed.out.empty() ? std::string() : probed.out.substr(0, probed.out.find('\n'));
  played.samples = SampleTimes(mp4.substr(init.size()));
  ExpectSamplesMeet(played.samples);

  const std::string tzr_path = dir + "/live.tzr";
  std::ofstream(tzr_path, std::ios::binary) << tzr;
  int32_t result = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, tzr_path.c_str(), 1, 0, -1, result);
  EXPECT_TRUE(reader) << result;
  if (!reader) return played;
  // A null frame ends the loop both at the end of the file and on an error; the check of result
  // after the loop tells them apart.
  while (auto* frame = reader->ReadFrame(result)) {
    EXPECT_NE(frame->clockSync, nullptr);
    if (frame->clockSync == nullptr) break;
    played.times.push_back(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
  }
  EXPECT_EQ(result, 0);
  return played;
}

std::vector<sample_time_t> SampleTimes(const std::string& fragments) {
  std::vector<sample_time_t> samples;
  for (const auto& fragment : mt::Fragments(mt::Bytes(fragments.begin(), fragments.end()))) {
    EXPECT_EQ(fragment.trafs.size(), 1u);  // the live stream has video only
    if (fragment.trafs.empty()) continue;
    const mt::traf_t& traf = fragment.trafs[0];
    // Each fragment restarts from its own decode time instead of running on from the last one, so
    // a gap between fragments stays visible to ExpectSamplesMeet.
    uint64_t decode = traf.decodeTime;
    for (const auto& sample : traf.samples) {
      // Flag 0x100 says that the trun carries a duration per sample. With a decode time of 9000
      // and two samples of 3000, the entries are 9000 and 12000.
      const uint64_t duration = (traf.trunFlags & 0x100) != 0 ? sample.duration : traf.defaultDuration;
      samples.push_back({decode, duration});
      decode += duration;
    }
  }
  return samples;
}

void ExpectSamplesMeet(const std::vector<sample_time_t>& samples) {
  // Written as i + 1 < size because size() - 1 would wrap for an empty list.
  for (size_t i = 0; i + 1 < samples.size(); ++i) {
    EXPECT_EQ(samples[i].duration, samples[i + 1].decode - samples[i].decode)
        << "sample " << i << " at " << samples[i].decode << ", the next at " << samples[i + 1].decode;
  }
}

msetest::mse_stream_t MseStream(const std::vector<Response>& messages) {
  msetest::mse_stream_t stream;
  std::string init;
  for (const auto& message : messages) {
    for (const auto& record : Records(message.fmp4_data())) {
      if (record.type == 0xF8 && stream.codec.empty()) stream.codec = record.data;
      // Every message repeats the initialisation segment, so it is appended only when its bytes
      // differ from the last one appended.
      if (record.type == 0xFA && record.data != init) {
        init = record.data;
        stream.pieces.push_back(init);
      }
      if (record.type == 0xFE) stream.pieces.push_back(record.data);
    }
  }
  return stream;
}

}  // namespace qv::vdk::livetest
