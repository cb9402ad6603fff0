/*
 * Checks the observer and the engine, builds a RemoteRescaler for either accepted engine value,
 * and hands it out only after its Init succeeds.
 */
#include "kwel_avcodec/rescaler.h"

#include "kwel_abstraction/errors.h"
#include "remote/remoterescaler.h"

namespace kwel::avcodec {

std::unique_ptr<Rescaler> Rescaler::Create(const rescaler_settings_t& settings, RescalerObserver* observer, int* err) {
  int result = 0;
  std::unique_ptr<Rescaler> node;
  if (observer == nullptr) {
    result = KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_NULL_OBSERVER);
  } else if (settings.engine != ENCDEC_ENGINE_DEFAULT && settings.engine != ENCDEC_ENGINE_REMOTE) {
    result = KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_UNSUPPORTED_ENGINE);
  } else {
    node = std::make_unique<internal::remote::RemoteRescaler>(settings, observer);
    result = node->Init();
    // Keeps the two results in step: a null return goes with a nonzero code.
    if (result != 0) node.reset();
  }
  if (err != nullptr) *err = result;
  return node;
}

}  // namespace kwel::avcodec
