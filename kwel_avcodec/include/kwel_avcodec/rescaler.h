// Rescaler node: scales, crops and converts pictures, one output per input,
// handed to its observer (a rescaler stage) inside Rescale.
#pragma once

#include <cstdint>
#include <memory>

#include "kwel_avcodec/frame.h"
#include "kwel_avcodec/nodestats.h"
#include "kwel_avcodec/settings.h"

namespace kwel::avcodec {

class RescalerObserver {
 public:
  virtual ~RescalerObserver() = default;
  // One scaled picture (or the input itself when nothing is to be done);
  // non-zero is returned by Rescale.
  virtual int SignalRescaledFrame(Frame* frame) = 0;
};

class Rescaler {
 public:
  static std::unique_ptr<Rescaler> Create(const rescaler_settings_t& settings, RescalerObserver* observer, int* err);

  virtual ~Rescaler() = default;
  // The target size is completed from the first picture.
  virtual const rescaler_settings_t& GetSettings() const = 0;
  virtual const node_stats_t& GetInputStats() const = 0;
  virtual const node_stats_t& GetOutputStats() const = 0;
  virtual int Rescale(Frame* frame) = 0;
  virtual int Init() = 0;
};

}  // namespace kwel::avcodec
