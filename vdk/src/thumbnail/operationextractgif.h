// One animated GIF of [start, end] of a camera's recording: every output
// chunk from the seek point before start to end, or of the key frames
// only. Only the first recording file of the interval is read. Runs on one
// image-pool executor thread.
#pragma once

#include "thumbnail/operationextraction.h"

namespace qv::vdk {

class OperationExtractGif : public OperationExtraction {
 public:
  OperationExtractGif(OperationObserver* observer, const AnimationParams& params, Callback callback)
      : OperationExtraction(observer, std::move(callback)), params_(params) {}

  void DoWork() override;
  ErrorCode ReadAndTranscode(int64_t started) override;
  int OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                        const kwel::media::dts_cts_t& ts) override;

 protected:
  void LogStep(Step step, const step_info_t& info) override;
  const char* Name() const override { return "OperationExtractGif"; }

 private:
  AnimationParams params_;
};

}  // namespace qv::vdk
