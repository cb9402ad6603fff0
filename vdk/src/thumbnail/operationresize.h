// Turns one JPEG into another of a requested size or region, for the
// resize and store RPCs. A plain scale to a full target size runs in this
// process; a crop or an open dimension goes to the transcoding service.
// Runs on one image-pool executor thread.
#pragma once

#include <functional>
#include <memory>

#include "qvcommon/image.h"
#include "snapshots/snapshotparams.h"
#include "thumbnail/operation.h"
#include "transcoder/basetranscoder.h"

namespace qv::vdk {

class OperationResize : public Operation, public ImageTranscoder::Observer {
 public:
  // Called at most once, with no image on failure.
  using Callback = std::function<void(std::shared_ptr<qv::Image>)>;

  OperationResize(OperationObserver* observer, std::shared_ptr<qv::Image> source, ImageParams params,
                  Callback callback);
  ~OperationResize() override;

  void DoWork() override;
  int OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                        const kwel::media::dts_cts_t& ts) override;

 private:
  void Done(const char* data, size_t size, uint32_t width, uint32_t height);

  std::shared_ptr<qv::Image> source_;
  ImageParams params_;
  Callback callback_;
};

}  // namespace qv::vdk
