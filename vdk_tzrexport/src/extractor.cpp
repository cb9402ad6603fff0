/*
 * Turns the video frames of a recording between two wallclock times into JPEG files. Run checks
 * its arguments, positions the reader, then hands frames one by one to a remote transcoder, which
 * is connected to and created only when the first usable frame arrives. Finished images come back
 * through SignalTranscodedFrame, which drops those outside the range and writes the rest. That
 * callback and the read loop talk through members: past_end_ stops the loop, write_error_ marks a
 * failed write, and files_written_ and last_wc_ decide the final result.
 */
#include "vdk_tzrexport/extractor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/textutils.h"
#include "common/uri.h"
#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"

namespace kwel::tzrexport {

using namespace kwel::media;
using kwel::avcodec::RemoteSession;
using kwel::avcodec::remote_session_settings_t;
using kwel::avcodec::transcoded_stream_settings_t;
using kwel::avcodec::Transcoder;
using kwel::avcodec::transcoder_settings_t;
using kwel::mediaformats::ReaderKWEL;
using kwel::mediaformats::SNAP_MODE_BEFORE;

namespace {

constexpr uint16_t kClientType = kwel::avcodec::kClientTypeSnapshot;
const char kClientName[] = "vdk_tzrextract";

// "[::1]" names the address ::1: the session takes numeric addresses only.
std::string Unbracketed(const std::string& host) {
  // The size test keeps front() and back() off an empty string, for which they are undefined.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Works on numeric addresses only and resolves nothing, so a host name such as "localhost" matches
// neither parser and counts as not loopback.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Extractor::Extractor(ReaderKWEL* reader, std::string transcoder_uri, int64_t begin_wc, int64_t end_wc,
                     std::string out_dir)
    : reader_(reader),
      transcoder_uri_(std::move(transcoder_uri)),
      begin_wc_(begin_wc),
      end_wc_(end_wc),
      out_dir_(std::move(out_dir)) {}

Extractor::~Extractor() {
  // The transcoder was given a raw pointer to the session, so it has to go first.
  transcoder_.reset();
  session_.reset();
}

// Returns one of the kExtract codes. Each failure prints its own line to stderr, except bad
// arguments and a failed write, which the image callback has already reported.
int Extractor::Run() {
  if (reader_ == nullptr || begin_wc_ < 0 || end_wc_ < begin_wc_) {
    return kExtractBadArguments;
  }
  int status = CheckOutputDir();
  if (status != kExtractOk) {
    return status;
  }
  // Both ends of the range are inclusive, so equal ends are valid but match a single millisecond
  // only.
  if (begin_wc_ == end_wc_) {
    std::fprintf(stderr,
                 "Note: -b == -e is a point query; a frame is returned only if a decoded frame lands exactly on "
                 "wallclock %" PRId64 "\n",
                 begin_wc_);
  }
  status = Position();
  if (status != kExtractOk) {
    return status;
  }

  // These two flags separate the outcomes after the loop: whether the transcoder accepted any
  // frame at all, and whether reading stopped for lack of data rather than because the range was
  // passed.
  bool handed_over = false;
  bool at_end_of_data = false;
  while (!past_end_) {
    int32_t r = 0;
    media_frame_t* frame = reader_->ReadFrame(r);
    if (frame == nullptr) {
      // A null frame means end of data when r is 0 and a read error otherwise.
      if (r != 0) {
        std::fprintf(stderr, "ReadFrame failed: %d\n", r);
        return kExtractTranscodeFailed;
      }
      at_end_of_data = true;
      break;
    }
    // Images with a clock sync go to the decoder like video frames; the
    // codec check of the first one tells the user when that cannot work.
    const clock_sync_t* sync = frame->clockSync;
    if (IsAudioCodec(frame->codec) || sync == nullptr || !sync->IsValid() || frame->size == 0 ||
        (frame->data == nullptr && frame->source == nullptr)) {
      continue;
    }
    const uint8_t* data = nullptr;
    status = Payload(*frame, &data);
    if (status != kExtractOk) {
      return status;
    }
    // Connecting waits until a usable frame has been read, so input without video ends in
    // kExtractNoVideo without needing a reachable transcoder.
    if (!session_) {
      status = Connect();
      if (status != kExtractOk) return status;
    }
    // The codec of the first usable frame picks the decoder for the whole run.
    if (!transcoder_) {
      status = CreateTranscoder(frame->codec);
      if (status != kExtractOk) return status;
    }

    dts_cts_t ts;
    // The decode time is replaced by wallclock milliseconds. The image callback compares the value
    // it gets back directly with begin_wc_ and end_wc_, so both must stay in this unit.
    ts.dts = {sync->ToWallClock(frame->timestamps, 1000), 1000};
    const stream_timestamp_t& dts = frame->timestamps.dts;
    if (dts.clockRate == 0) {
      ts.cts = 0xFFFFFFFF;
    } else if (dts.value >= 0) {
      // The composition offset moves to the same millisecond clock: 9000 at a clock rate of 90000
      // becomes 100. Negative results are clamped to 0 because the field is unsigned.
      const int64_t cts = RescaleTimestamp(frame->timestamps.cts, dts.clockRate, 1000);
      ts.cts = cts < 0 ? 0 : static_cast<uint32_t>(cts);
    }
    r = transcoder_->Transcode(data, frame->size, &ts, false);
    // A failed file write comes back as the image callback's -1; its own
    // line has told what went wrong.
    if (write_error_ != 0) {
      return kExtractOutputFailed;
    }
    if (r != 0) {
      std::fprintf(stderr, "Transcode failed: %d\n", r);
      return kExtractTranscodeFailed;
    }
    handed_over = true;
  }

  // The decoder may still hold images after the last frame, and flushing delivers them through the
  // same callback. It must come before the checks below, since it can still raise files_written_
  // and last_wc_.
  if (transcoder_) {
    const int r = transcoder_->Flush();
    if (write_error_ != 0) {
      return kExtractOutputFailed;
    }
    if (r != 0) {
      std::fprintf(stderr, "Flush failed: %d\n", r);
      return kExtractTranscodeFailed;
    }
  }
  // Nothing reached the decoder here, whereas the next check covers frames that were decoded but
  // all fell outside the range.
  if (!handed_over) {
    std::fprintf(stderr, "No video frame found for wallclock range [%" PRId64 ", %" PRId64 "]\n", begin_wc_,
                 end_wc_);
    return kExtractNoVideo;
  }
  if (files_written_ == 0) {
    std::fprintf(stderr, "No frames in range [%" PRId64 ", %" PRId64 "] found in file\n", begin_wc_, end_wc_);
    return kExtractNoFramesInRange;
  }
  // A short recording is still a success. With an end of 5000 and the last file at 4200 the
  // warning is printed, but the files written so far stand.
  if (at_end_of_data && last_wc_ < end_wc_) {
    std::fprintf(stderr,
                 "Warning: EOF reached before end of range; output may be partial. last_wc=%" PRId64
                 " requested_end=%" PRId64 "\n",
                 last_wc_, end_wc_);
  }
  return kExtractOk;
}

// The directory must already exist, as it is never created here. Checking it before any reading
// avoids decoding frames that could not be stored.
int Extractor::CheckOutputDir() const {
  if (out_dir_.empty() || out_dir_ == ".") {
    return kExtractOk;
  }
  struct stat st {};
  if (::stat(out_dir_.c_str(), &st) != 0) {
    std::fprintf(stderr, "Output directory does not exist: %s (%s)\n", out_dir_.c_str(), std::strerror(errno));
    return kExtractOutputFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "Output path is not a directory: %s\n", out_dir_.c_str());
    return kExtractOutputFailed;
  }
  return kExtractOk;
}

// Chooses the starting point. With a readable partition the reader jumps to a position at or
// before begin_wc_; without one it starts at raw offset 0, and the callback discards whatever
// decodes before the range.
int Extractor::Position() {
  int32_t r = 0;
  if (reader_->ReadPartition(0, r) != nullptr) {
    r = reader_->SeekToWallClock(begin_wc_, SNAP_MODE_BEFORE).second;
    if (r != 0) {
      std::fprintf(stderr, "SeekToWallClock failed: %d\n", r);
      return kExtractCannotPosition;
    }
    return kExtractOk;
  }
  // Not fatal: the error is only noted, since reading from the start still covers the range.
  if (r != 0) {
    std::fprintf(stderr, "ReadPartition err=%d, falling back to raw offset\n", r);
  }
  r = reader_->SeekToRawOffset(0);
  if (r != 0) {
    std::fprintf(stderr, "SeekToRawOffset(0) failed: %d\n", r);
    return kExtractCannotPosition;
  }
  return kExtractOk;
}

// Yields a pointer to the encoded bytes, either straight into the frame's memory or into payload_
// after reading them from the frame's source. In the second case the pointer holds only until the
// next call, which reuses the buffer.
int Extractor::Payload(const media_frame_t& frame, const uint8_t** data) {
  if (frame.data != nullptr) {
    *data = frame.data + frame.offset;
    return kExtractOk;
  }
  // The buffer only grows, so its size may exceed the current frame; frame.size remains the valid
  // length.
  if (payload_.size() < frame.size) {
    payload_.resize(frame.size);
  }
  const int64_t offset = static_cast<int64_t>(frame.offset);
  if (frame.source->Seek(offset) != offset) {
    std::fputs("Data source Cursor failed\n", stderr);
    return kExtractTranscodeFailed;
  }
  // A short read counts as failure, because a truncated frame must not reach the decoder.
  if (frame.source->ReadBuffer(payload_.data(), frame.size) != static_cast<int64_t>(frame.size)) {
    std::fputs("Data source read failed\n", stderr);
    return kExtractTranscodeFailed;
  }
  *data = payload_.data();
  return kExtractOk;
}

int Extractor::Connect() {
  URI uri;
  if (!URI::FromString(transcoder_uri_, false, uri)) {
    std::fprintf(stderr, "Invalid transcoder URI: %s\n", transcoder_uri_.c_str());
    return kExtractNoSession;
  }
  remote_session_settings_t settings;
  // A file URI names a Unix socket path; any other scheme needs a numeric host and an explicit
  // port, as no default port is assumed.
  if (uri.IsFileScheme()) {
    settings.unixSocketPath = uri.FullDocumentPath();
  } else {
    if (!uri.PortSpecified()) {
      std::fprintf(stderr, "Port not specified in transcoder URI: %s\n", transcoder_uri_.c_str());
      return kExtractNoSession;
    }
    settings.ip = Unbracketed(uri.Host());
    settings.port = uri.Port();
    // The wire protocol has no transport security.
    if (!IsLoopback(settings.ip)) {
      std::fprintf(stderr,
                   "Warning: transcoder host %s is not a loopback address; video frames are sent to it "
                   "unencrypted\n",
                   settings.ip.c_str());
    }
  }
  settings.clientType = kClientType;
  settings.clientName = kClientName;
  int32_t err = 0;
  session_ = RemoteSession::Create(settings, &err);
  if (!session_) {
    std::fprintf(stderr, "Cannot connect to QDM at %s: %d\n", transcoder_uri_.c_str(), err);
    return kExtractNoSession;
  }
  return kExtractOk;
}

// Needs session_ to be set already. Passing this as the callback object is what routes finished
// images to SignalTranscodedFrame.
int Extractor::CreateTranscoder(codec_type_t codec) {
  const char* name = nullptr;
  switch (codec) {
    case CODEC_VIDEO_H264:
      name = "h264";
      break;
    case CODEC_VIDEO_H265:
      name = "h265";
      break;
    case CODEC_VIDEO_AV1:
      name = "av1";
      break;
    default:
      std::fprintf(stderr, "Unsupported video codec: %s\n", TagToString(codec).c_str());
      return kExtractUnsupportedCodec;
  }
  transcoder_settings_t settings;
  settings.engine = kwel::avcodec::ENCDEC_ENGINE_REMOTE;
  settings.remoteSession = session_.get();
  settings.decoder.codecName = name;
  settings.decoder.decoderFlag = 1;
  settings.decodeAllFrames = 0;
  int err = 0;
  transcoder_ = Transcoder::Create(settings, this, &err);
  if (!transcoder_) {
    std::fprintf(stderr, "Transcoder::Create failed: %d\n", err);
    return kExtractNoTranscoder;
  }
  // The rescaler keeps the source size; the one stream needs no user data.
  transcoded_stream_settings_t stream;
  stream.encoder.codecName = "jpg";
  const int r = transcoder_->AddStream(&stream);
  if (r != 0) {
    std::fprintf(stderr, "Transcoder::AddStream failed: %d\n", r);
    return kExtractNoTranscoder;
  }
  return kExtractOk;
}

// Every decoded image is let through; selecting by time is left to SignalTranscodedFrame.
bool Extractor::ShouldTranscode(const void*, const dts_cts_t*, bool) { return true; }

bool Extractor::ShouldCloseEncoder(const void*, const dts_cts_t*, bool) { return false; }

// Names the file after its wallclock: 1700000000000 in "out" gives "out/1700000000000.jpg".
std::string Extractor::PathOf(int64_t wc) const {
  const std::string name = std::to_string(wc) + ".jpg";
  if (out_dir_.empty() || out_dir_ == ".") {
    return name;
  }
  return out_dir_ + "/" + name;
}

// Returns 0 to carry on, also for images it discards, and -1 after a failed write, with the cause
// kept in write_error_ for Run.
int Extractor::SignalTranscodedFrame(const void*, uint16_t, uint16_t, const void* data, uint32_t dataSize,
                                     uint32_t, const dts_cts_t* ts) {
  const int64_t t = ts->dts.value;
  if (t > end_wc_) {
    // Images already delivered in this call are still handled; the read
    // loop stops before the next frame.
    past_end_ = true;
    return 0;
  }
  if (t < begin_wc_) {
    return 0;
  }
  const std::string path = PathOf(t);
  // Compares with the last written file only. The count guards the first image, when last_wc_ does
  // not yet describe a file.
  if (files_written_ > 0 && t == last_wc_) {
    std::fprintf(stderr, "Warning: overwriting %s (another decoded frame has the same wallclock)\n", path.c_str());
  }
  const auto fail = [this](int err) {
    write_error_ = KWEL_MAKE_ERRNO_ERROR(err);
    return -1;
  };
  // A symbolic link at the name is refused, not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    // errno is copied before fprintf can change it, and EIO stands in when it is 0, so
    // write_error_ never looks like success.
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "Cannot open %s: %s\n", path.c_str(), std::strerror(err));
    return fail(err);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped.
  while (done < dataSize) {
    // Cleared because a return of 0 does not set errno, and a stale value would then be reported.
    errno = 0;
    const ssize_t n = ::write(fd, bytes + done, dataSize - done);
    if (n <= 0) {
      const int err = errno != 0 ? errno : EIO;
      std::fprintf(stderr, "Cannot write %s: %s\n", path.c_str(), std::strerror(err));
      ::close(fd);
      ::unlink(path.c_str());
      return fail(err);
    }
    done += static_cast<uint32_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only
  // after this succeeds.
  if (::close(fd) != 0) {
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "Close failed on %s: %s\n", path.c_str(), std::strerror(err));
    ::unlink(path.c_str());
    return fail(err);
  }
  ++files_written_;
  last_wc_ = t;
  return 0;
}

}  // namespace kwel::tzrexport
