// Result of the recorder's asynchronous operations (snapshot completions,
// saved-recording and heavy-task jobs) and of RecordingService::Init and Run.
// 0 is success; every other value is a failure, which the RPC strategies
// answer as CANCELLED. The numbers are fixed: clients and logs see them.
#pragma once

#include <cstdint>

namespace qv::vdk {

enum ErrorCode : int32_t {
  kOk = 0,
  kNoHeavyTaskHandler = 1,    // no heavy-task handler; also the failure of several heavy jobs
  kDbConnectionFailed = 2,    // the database connection failed
  kGeneralError = 3,          // unusable configuration file, or the gRPC server did not start
  kIoError = 5,               // container file could not be positioned, read or locked
  kNotRecording = 6,          // the service is not in its recording state
  kUnsupportedCodec = 6,      // a recorded video's codec has no name here (snapshot extraction)
  kNoRequestHandler = 7,      // no request handler is pinned to the camera
  kRecordingFileNotFound = 13,
  kNoFrames = 14,
  kReadFailed = 15,
  kWriteFailed = 16,
  kReaderCreateFailed = 17,
  kWriterCreateFailed = 18,
  kSeekFailed = 19,
  kTranscodeFailed = 20,
};

}  // namespace qv::vdk
