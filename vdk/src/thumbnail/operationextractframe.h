// The recorded moment t in the original-frame format: every output frame
// from the seek point to the first one later than t, appended as the
// service returns them. Runs on one image-pool executor thread.
#pragma once

#include "thumbnail/operationextraction.h"

namespace qv::vdk {

class OperationExtractFrame : public OperationExtraction {
 public:
  OperationExtractFrame(OperationObserver* observer, const ImageParams& params, Callback callback)
      : OperationExtraction(observer, std::move(callback)), params_(params) {}

  void DoWork() override;
  ErrorCode ReadAndTranscode(int64_t started) override;
  int OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                        const kwel::media::dts_cts_t& ts) override;

 protected:
  void LogStep(Step step, const step_info_t& info) override;
  const char* Name() const override { return "OperationExtractFrame"; }

 private:
  ImageParams params_;
};

}  // namespace qv::vdk
