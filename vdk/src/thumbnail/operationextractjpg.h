// One JPEG of the moment t of a camera's recording: the newest output
// frame not later than t (the first one when every output is later).
// Runs on one image-pool executor thread.
#pragma once

#include "thumbnail/operationextraction.h"

namespace qv::vdk {

class OperationExtractJpg : public OperationExtraction {
 public:
  OperationExtractJpg(OperationObserver* observer, const ImageParams& params, Callback callback)
      : OperationExtraction(observer, std::move(callback)), params_(params) {}

  void DoWork() override;
  ErrorCode ReadAndTranscode(int64_t started) override;
  int OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                        const kwel::media::dts_cts_t& ts) override;

 protected:
  void LogStep(Step step, const step_info_t& info) override;
  const char* Name() const override { return "OperationExtractJpg"; }

 private:
  ImageParams params_;
};

}  // namespace qv::vdk
