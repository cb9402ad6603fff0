/*
 * Turns one JPEG in memory into another in a straight line: check the arguments, decode, scale,
 * encode, copy out. A step that fails logs its reason and returns, and the holder of the call's
 * FFmpeg objects frees whatever had been made by then. A hook in the decoder's buffer allocation
 * refuses oversized pictures and raises a flag on the call's stack, which lets a plain decoder
 * error be reported as a size problem. The caller's string is written only in the last step.
 */
#include "thelib/ffmpeg/jpegresize.h"

#include <algorithm>
#include <cstring>

#include "kwel_abstraction/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

namespace ffmpeg {
namespace {

// Leaves the log line open: each use appends ": reason", giving for example "ffmpeg::JpegResize:
// Null input data". The tests match on this text.
#define RESIZE_FAIL KWEL_LOG(LOG_LEVEL_ERROR) << "ffmpeg::JpegResize"

std::string ErrorText(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof(text));
  return std::to_string(code) + " " + text;
}

// Owns every FFmpeg object of one call so that each early return frees them.
struct Resources {
  // All pointers start null because the destructor runs after any early return, and FFmpeg's free
  // functions accept objects that were never made.
  AVCodecContext* decoder = nullptr;
  AVCodecContext* encoder = nullptr;
  AVPacket* input = nullptr;
  AVPacket* output = nullptr;
  AVFrame* decoded = nullptr;
  AVFrame* resized = nullptr;
  SwsContext* sws = nullptr;
  ~Resources() {
    sws_freeContext(sws);
    av_frame_free(&resized);
    av_frame_free(&decoded);
    av_packet_free(&output);
    av_packet_free(&input);
    avcodec_free_context(&encoder);
    avcodec_free_context(&decoder);
  }
};

// swscale wants the plain formats; the range goes on the frame instead.
AVPixelFormat PlainFormat(int format) {
  // The J formats have the same plane layout as the plain ones and differ only in implying full
  // range, so the decoded planes can be read under the plain name without conversion.
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    default:
      return static_cast<AVPixelFormat>(format);
  }
}

// The decoder's own frame size, taken when it asks for the picture's
// memory: headers can make it decode another frame than the first one they
// hold, so this is where the cap holds for every JPEG, before anything of
// the picture's size is allocated.
int RefuseLargeFrames(AVCodecContext* context, AVFrame* frame, int flags) {
  // The larger of the two sizes counts, since the frame's buffer dimensions may differ from the
  // context's. A side of 8192 passes and 9000 does not; a negative side would turn into a huge
  // unsigned value and be refused too.
  if (static_cast<uint32_t>(std::max(context->width, frame->width)) > kMaxJpegSide ||
      static_cast<uint32_t>(std::max(context->height, frame->height)) > kMaxJpegSide) {
    *static_cast<bool*>(context->opaque) = true;
    // The error code alone would look like any other decoder failure; the flag set just before it
    // tells JpegResize which message to log.
    return AVERROR(EINVAL);
  }
  return avcodec_default_get_buffer2(context, frame, flags);
}

}  // namespace

bool JpegResize(std::string& output, const uint8_t* data, uint32_t size, uint32_t width, uint32_t height,
                uint32_t quality) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> ffmpeg::JpegResize width=" << width << " height=" << height << " size=" << size
                           << " quality=" << quality;
  if (data == nullptr) {
    RESIZE_FAIL << ": Null input data";
    return false;
  }
  if (size == 0) {
    RESIZE_FAIL << ": Invalid input size";
    return false;
  }
  if (width == 0 || height == 0 || width > kMaxJpegSide || height > kMaxJpegSide) {
    RESIZE_FAIL << ": Invalid dimensions";
    return false;
  }
  if (quality < 2 || quality > 100) {
    RESIZE_FAIL << ": Invalid quality value";
    return false;
  }
  // A crafted header could make the decoder allocate gigabytes: the size of
  // the frame it decodes is checked when it asks for the picture's memory.
  bool tooLarge = false;  // set by that check, outlives the decoder
  // Declared after tooLarge, so it is destroyed first and the decoder never holds a pointer to a
  // dead flag.
  Resources r;
  const AVCodec* decoderCodec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (decoderCodec == nullptr) {
    RESIZE_FAIL << ": No MJPEG decoder found";
    return false;
  }
  r.decoder = avcodec_alloc_context3(decoderCodec);
  if (r.decoder == nullptr) {
    RESIZE_FAIL << ": Failed to allocate decoder context";
    return false;
  }
  // Both must be in place before a packet is sent: the callback writes through opaque without a
  // null check.
  r.decoder->opaque = &tooLarge;
  r.decoder->get_buffer2 = RefuseLargeFrames;
  // One picture: no frame threads, which a custom allocator would have to
  // be declared safe for.
  r.decoder->thread_type = FF_THREAD_SLICE;
  int rc = avcodec_open2(r.decoder, decoderCodec, nullptr);
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to open decoder " << ErrorText(rc);
    return false;
  }
  r.input = av_packet_alloc();
  if (r.input == nullptr) {
    RESIZE_FAIL << ": Failed to allocate AVPacket";
    return false;
  }
  // av_new_packet takes an int; sizes above that cannot be a JPEG we accept.
  if (size > static_cast<uint32_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    RESIZE_FAIL << ": Invalid input size";
    return false;
  }
  // The input is copied because FFmpeg needs padding bytes behind the data, which av_new_packet
  // adds and the caller's buffer need not have.
  rc = av_new_packet(r.input, static_cast<int>(size));
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to allocate packet buffer " << ErrorText(rc);
    return false;
  }
  std::memcpy(r.input->data, data, size);
  rc = avcodec_send_packet(r.decoder, r.input);
  // Decoding may already start inside the send call, so the refusal can surface here or at the
  // receive below. Both places test the flag before the general error, as rc is negative in either
  // case.
  if (rc < 0 && tooLarge) {
    RESIZE_FAIL << ": Source image too large";
    return false;
  }
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to send packet to decoder " << ErrorText(rc);
    return false;
  }
  r.decoded = av_frame_alloc();
  if (r.decoded == nullptr) {
    RESIZE_FAIL << ": Failed to allocate frame";
    return false;
  }
  rc = avcodec_receive_frame(r.decoder, r.decoded);
  if (rc < 0 && tooLarge) {
    RESIZE_FAIL << ": Source image too large";
    return false;
  }
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to receive frame from decoder " << ErrorText(rc);
    return false;
  }

  const AVCodec* encoderCodec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (encoderCodec == nullptr) {
    RESIZE_FAIL << ": No MJPEG encoder found";
    return false;
  }

  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // The source size comes from the decoded frame, not from a header. Width and height scale
  // independently: 1920x1080 to 320x180 shrinks both by 6, while a target of another shape
  // stretches the picture.
  r.sws = sws_getContext(r.decoded->width, r.decoded->height, PlainFormat(r.decoded->format), w, h,
                         AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (r.sws == nullptr) {
    RESIZE_FAIL << ": Failed to create sws context";
    return false;
  }
  r.resized = av_frame_alloc();
  if (r.resized == nullptr) {
    RESIZE_FAIL << ": Failed to allocate resized frame";
    return false;
  }
  // av_frame_get_buffer works out the planes from width, height and format, so these come first.
  r.resized->width = w;
  r.resized->height = h;
  r.resized->format = AV_PIX_FMT_YUV420P;
  r.resized->color_range = AVCOL_RANGE_JPEG;
  rc = av_frame_get_buffer(r.resized, 0);
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to allocate buffer for resized frame " << ErrorText(rc);
    return false;
  }
  rc = av_frame_make_writable(r.resized);
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to make resized frame writable " << ErrorText(rc);
    return false;
  }
  rc = sws_scale(r.sws, r.decoded->data, r.decoded->linesize, 0, r.decoded->height, r.resized->data,
                 r.resized->linesize);
  if (rc < 0) {
    RESIZE_FAIL << ": sws_scale failed " << ErrorText(rc);
    return false;
  }

  r.encoder = avcodec_alloc_context3(encoderCodec);
  if (r.encoder == nullptr) {
    RESIZE_FAIL << ": Failed to allocate encoder context";
    return false;
  }
  r.encoder->time_base = AVRational{1, 1};
  r.encoder->width = w;
  r.encoder->height = h;
  r.encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  r.encoder->color_range = AVCOL_RANGE_JPEG;
  r.encoder->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  // The fixed quantiser needs the flag on the encoder and the value on the frame, in lambda units:
  // quality 10 becomes 10 * FF_QP2LAMBDA. The flag has to be set before the encoder is opened.
  if (quality <= 31) {
    r.encoder->flags |= AV_CODEC_FLAG_QSCALE;
    r.encoder->global_quality = static_cast<int>(quality) * FF_QP2LAMBDA;
    r.resized->quality = r.encoder->global_quality;
  } else {
    av_opt_set_int(r.encoder, "compression_level", quality, AV_OPT_SEARCH_CHILDREN);
  }
  rc = avcodec_open2(r.encoder, encoderCodec, nullptr);
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to open encoder " << ErrorText(rc);
    return false;
  }
  rc = avcodec_send_frame(r.encoder, r.resized);
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to send frame to encoder " << ErrorText(rc);
    return false;
  }
  r.output = av_packet_alloc();
  if (r.output == nullptr) {
    RESIZE_FAIL << ": Failed to allocate output packet";
    return false;
  }
  rc = avcodec_receive_packet(r.encoder, r.output);
  if (rc < 0) {
    RESIZE_FAIL << ": Failed to receive packet from encoder " << ErrorText(rc);
    return false;
  }
  // Nothing before this line touches output, which keeps the promise that a failed call leaves it
  // alone. The bytes are copied with their length, as a JPEG contains zeros and the packet is
  // freed on return.
  output.assign(reinterpret_cast<const char*>(r.output->data), static_cast<size_t>(r.output->size));
  return true;
}

}  // namespace ffmpeg
