/*
 * Makes an encoder node in two steps, construction and then Init, and hands it out only when both
 * succeed.
 */
#include "kwel_avcodec/encoder.h"

#include "kwel_abstraction/errors.h"
#include "remote/remoteencoder.h"

namespace kwel::avcodec {

std::unique_ptr<Encoder> Encoder::Create(const encoder_settings_t& settings, EncoderObserver* observer, int* err) {
  int result = 0;
  std::unique_ptr<Encoder> node;
  if (observer == nullptr) {
    result = KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_NULL_OBSERVER);
  } else if (settings.engine != ENCDEC_ENGINE_DEFAULT && settings.engine != ENCDEC_ENGINE_REMOTE) {
    result = KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_UNSUPPORTED_ENGINE);
  } else {
    node = std::make_unique<internal::remote::RemoteEncoder>(settings, observer);
    result = node->Init();
    // A node whose Init failed is destroyed here, so the caller gets null and the code in err, if
    // given.
    if (result != 0) node.reset();
  }
  if (err != nullptr) *err = result;
  return node;
}

}  // namespace kwel::avcodec
