/*
 * Builds a transcoder graph and hands it out only if its Init succeeds. A null observer is refused
 * before anything is created, and err, when given, receives the result on both the success and
 * failure paths.
 */
#include "kwel_avcodec/transcoder.h"

#include "kwel_abstraction/errors.h"
#include "transcoderimpl.h"

namespace kwel::avcodec {

std::unique_ptr<Transcoder> Transcoder::Create(const transcoder_settings_t& settings, TranscoderObserver* observer,
                                               int* err) {
  if (observer == nullptr) {
    const int result = KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_NULL_OBSERVER);
    if (err != nullptr) *err = result;
    return nullptr;
  }
  std::unique_ptr<Transcoder> transcoder = std::make_unique<internal::TranscoderImpl>(settings, observer);
  const int result = transcoder->Init();
  if (err != nullptr) *err = result;
  // Destroying a half-made graph closes the service nodes Init made.
  if (result != 0) transcoder.reset();
  return transcoder;
}

}  // namespace kwel::avcodec
