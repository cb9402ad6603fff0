/*
 * Does the decoding, scaling and encoding behind the test peer's nodes, using the FFmpeg
 * libraries. Create stores a node under the id it is given, and the later calls look it up there.
 * Decoded and scaled pictures stay in pictures_ under fresh frame ids, and Rescale and Encode name
 * their source by such an id, so pixels pass between nodes without leaving the peer. Whatever a
 * node produces is queued on it and collected one at a time with TakeOutput. Operations return an
 * empty string on success and otherwise the reason for the failure.
 */
#include "peer/ffmpegnodes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "kwel_abstraction/log.h"
#include "peer/transcodepeer.h"

namespace kwel::avcodec::testpeer {

namespace {

using kwel::abstraction::LOG_LEVEL_WARNING;

// Limit per node, not in total: a ninth picture on one node pushes out that node's first and
// leaves the other nodes' pictures alone.
constexpr size_t kKeptPictures = 8;
// A GET_FRAME reply: size word, code, 20 bytes of fields, then the data.
constexpr uint32_t kMaxPacketSize = 0x7FFFFF - 4 - 21;

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof(text));
  return text;
}

// 4-byte length-prefixed NAL units to Annex B; false when a length runs past the end.
bool LengthPrefixedToAnnexB(const std::string& in, std::vector<uint8_t>& out) {
  out.clear();
  size_t at = 0;
  while (at < in.size()) {
    // One to three leftover bytes cannot hold a length, so the input is rejected rather than cut.
    if (in.size() - at < 4) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(in.data() + at);
    const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    at += 4;
    // Compared with what is left rather than by adding to the position, so a huge length cannot
    // wrap around.
    if (length > in.size() - at) return false;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), p + 4, p + 4 + length);
    at += length;
  }
  return true;
}

// Annex B to 4-byte length-prefixed NAL units.
std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* s, size_t size) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // Notes where the unit begins, just past its start code. Together with the loop's own step,
      // the jump below moves on by exactly those three bytes.
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<uint8_t> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, three bytes before the next unit. The loop
    // below then strips zeros, which removes the extra zero of a 4-byte start code; a NAL unit
    // itself does not end in a zero byte. For example, 00 00 00 01 67 42 00 00 01 68 has units at
    // 4 and 9, and the first ends at 9 - 3 = 6 with length 2.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
    while (end > starts[k] && s[end - 1] == 0) --end;
    const uint32_t length = static_cast<uint32_t>(end - starts[k]);
    // Writes the length with its highest byte first, the order that LengthPrefixedToAnnexB reads.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    out.insert(out.end(), s + starts[k], s + end);
  }
  return out;
}

// Bytes of the picture when packed without row padding, 115200 for 320x240 yuv420p. A size that
// cannot be computed is reported as 1, so the value is never zero.
uint32_t RawSize(const AVFrame* f) {
  const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
  return size > 0 ? static_cast<uint32_t>(size) : 1;
}

// Flips a picture in place; only formats with one byte per pixel and plane.
bool Flip(AVFrame* f, bool vertical, bool horizontal) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_PAL) != 0) return false;
  for (int c = 0; c < desc->nb_components; ++c) {
    // A step other than 1 means that components are interleaved, as with the chroma of NV12 or
    // packed RGB. Reversing such a row byte by byte would swap the components, so the format is
    // refused before anything is changed.
    if (desc->comp[c].step != 1 || desc->comp[c].depth > 8) return false;
  }
  for (int p = 0; p < 4 && f->data[p] != nullptr; ++p) {
    const bool chroma = p == 1 || p == 2;
    // Chroma heights round up: 5 luma rows with a shift of 1 have 3 chroma rows, and plain
    // shifting would miss the last one.
    const int h = chroma ? AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h) : f->height;
    const int w = av_image_get_linesize(static_cast<AVPixelFormat>(f->format), f->width, p);
    // Swaps rows from the outside in. Stopping at h / 2 leaves the middle row of an odd height
    // where it is, and going further would undo the flip.
    for (int y = 0; vertical && y < h / 2; ++y) {
      std::swap_ranges(f->data[p] + y * f->linesize[p], f->data[p] + y * f->linesize[p] + w,
                       f->data[p] + (h - 1 - y) * f->linesize[p]);
    }
    for (int y = 0; horizontal && y < h; ++y) std::reverse(f->data[p] + y * f->linesize[p], f->data[p] + y * f->linesize[p] + w);
  }
  return true;
}

// A new picture of the size and format, scaled from src.
AVFrame* Convert(SwsContext*& sws, const AVFrame* src, int width, int height, AVPixelFormat format, int flags) {
  // Nothing to do: the very pixels (exact frame hashes need that).
  if (src->width == width && src->height == height && src->format == format) return av_frame_clone(src);
  // Returns the same context while sizes, formats and flags stay the same, and otherwise frees it
  // and makes another. The pointer is taken by reference so that the node always holds the current
  // one.
  sws = sws_getCachedContext(sws, src->width, src->height, static_cast<AVPixelFormat>(src->format), width, height,
                             format, flags, nullptr, nullptr, nullptr);
  if (sws == nullptr) return nullptr;
  AVFrame* dst = av_frame_alloc();
  dst->width = width;
  dst->height = height;
  dst->format = format;
  // Size and format must be set before this call, since the buffers are allocated from them.
  if (av_frame_get_buffer(dst, 0) < 0) {
    av_frame_free(&dst);
    return nullptr;
  }
  sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  // Of the source's properties only the time is carried over to a scaled picture.
  dst->pts = src->pts;
  return dst;
}

}  // namespace

// Owns one decoded or scaled frame, along with the codec it was first decoded from.
struct FfmpegNodes::picture_t {
  AVFrame* frame = nullptr;
  std::string sourceCodec;  // codec of the decoder it came from
  picture_t() = default;
  // Clears the source's pointer, since both objects run the destructor and the frame must be freed
  // once.
  picture_t(picture_t&& o) noexcept : frame(o.frame), sourceCodec(std::move(o.sourceCodec)) { o.frame = nullptr; }
  ~picture_t() { av_frame_free(&frame); }
};

// One structure for all three kinds of node; kind tells which of the groups below are in use. The
// codec and scaling contexts are owned here and released with the node.
struct FfmpegNodes::node_t {
  uint8_t kind = 0;
  std::string codec;  // decoder: input codec; encoder: requested codec
  // Open from creation in a decoder. In an encoder it stays null until the first picture arrives,
  // and becomes null again after a flush.
  AVCodecContext* ctx = nullptr;
  SwsContext* sws = nullptr;
  // rescaler
  int flags = SWS_BILINEAR;
  int width = 0, height = 0;
  std::string format;
  uint32_t cropLeft = 0, cropTop = 0, cropWidth = 0, cropHeight = 0;
  bool vflip = false, hflip = false;
  // encoder
  uint32_t bitrate = 0, quality = 0;
  int gop = 0, maxB = 0;
  double speedup = 1.0;
  std::string profile, preset, tuning;
  bool lengthPrefixed = false;
  bool gif = false, gifHeaderSent = false;
  // Time of the previous GIF packet, with -1 for none yet; the difference between two of them
  // becomes the image's delay.
  int64_t lastPts = -1;
  uint32_t clockRate = 90000;

  std::deque<ffmpeg_output_t> outputs;
  // Ids of this node's pictures in pictures_, oldest first, which is the order in which they are
  // dropped.
  std::deque<uint64_t> kept;

  ~node_t() {
    avcodec_free_context(&ctx);
    sws_freeContext(sws);
  }
};

FfmpegNodes::FfmpegNodes() = default;
FfmpegNodes::~FfmpegNodes() = default;

// Code 1 makes a decoder, 2 a rescaler and anything else an encoder. The node enters the map only
// at the very end, so a refused request leaves nothing behind under its id.
std::string FfmpegNodes::Create(uint64_t nodeId, const peer_request_t& r) {
  auto node = std::make_unique<node_t>();
  node->kind = r.code;
  if (r.code == 1) {
    node->codec = r.strings.at("codecName");
    const AVCodec* codec = nullptr;
    if (node->codec == "h264") codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (node->codec == "h265" || node->codec == "hevc") codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    // Prefers dav1d for AV1 and falls back to libaom when FFmpeg was built without it.
    if (node->codec == "av1") codec = avcodec_find_decoder_by_name("libdav1d");
    if (node->codec == "av1" && codec == nullptr) codec = avcodec_find_decoder_by_name("libaom-av1");
    if (node->codec == "mjpeg") codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return "no decoder for codec \"" + node->codec + "\"";
    node->ctx = avcodec_alloc_context3(codec);
    // A single thread and the low-delay flag keep the decoder from holding pictures back, as frame
    // threading would, so a picture can be fetched right after its access unit.
    node->ctx->thread_count = 1;
    node->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    const int err = avcodec_open2(node->ctx, codec, nullptr);
    if (err < 0) return "cannot open decoder " + node->codec + ": " + AvError(err);
  } else if (r.code == 2) {
    // The request's number is used as the libswscale flags unchanged.
    node->flags = static_cast<int>(r.numbers.at("algorithm"));
    node->width = static_cast<int>(r.numbers.at("targetWidth"));
    node->height = static_cast<int>(r.numbers.at("targetHeight"));
    node->format = r.strings.at("targetFormatName");
    node->cropLeft = static_cast<uint32_t>(r.numbers.at("cropLeft"));
    node->cropTop = static_cast<uint32_t>(r.numbers.at("cropTop"));
    node->cropWidth = static_cast<uint32_t>(r.numbers.at("cropWidth"));
    node->cropHeight = static_cast<uint32_t>(r.numbers.at("cropHeight"));
    node->vflip = r.numbers.at("vflip") != 0;
    node->hflip = r.numbers.at("hflip") != 0;
    // Checked now, so a bad name fails the creation and not the first picture. An empty name is
    // fine and keeps the source's format.
    if (!node->format.empty() && av_get_pix_fmt(node->format.c_str()) == AV_PIX_FMT_NONE) {
      return "unknown pixel format \"" + node->format + "\"";
    }
    if (r.numbers.at("rotation_degrees") != 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "TranscodePeer: rotation_degrees=" << r.numbers.at("rotation_degrees")
                                  << " not supported";
    }
    if (r.numbers.at("scale_to_fit") != 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "TranscodePeer: scale_to_fit not supported";
    }
  } else {
    // Only the settings are stored here. The encoder is opened by the first picture, because its
    // size, and for an empty codec name its source codec, are not known earlier.
    node->codec = r.strings.at("codecName");
    static const char* const kCodecs[] = {"h264", "h265", "av1", "jpg", "mjpeg", "gif", ""};
    if (std::find(std::begin(kCodecs), std::end(kCodecs), node->codec) == std::end(kCodecs)) {
      return "no encoder for codec \"" + node->codec + "\"";
    }
    node->bitrate = static_cast<uint32_t>(r.numbers.at("bitrate"));
    node->quality = static_cast<uint32_t>(r.numbers.at("qualityCoefficient"));
    node->gop = static_cast<int>(r.numbers.at("gopSize"));
    node->maxB = static_cast<int>(r.numbers.at("maxBFramesInSequence"));
    const uint64_t bits = r.numbers.at("gifSpeedupFactor");
    // The factor travels as the 64 bits of a double inside an integer field. Copying the bytes
    // restores it, where a numeric cast would turn the bit pattern into a huge number.
    std::memcpy(&node->speedup, &bits, sizeof(bits));
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    if (!(node->speedup > 0)) node->speedup = 1.0;
    node->profile = r.strings.at("profile");
    node->preset = r.strings.at("preset");
    node->tuning = r.strings.at("tuning");
    node->gif = node->codec == "gif";
  }
  nodes_[nodeId] = std::move(node);
  return "";
}

// Stores a picture under a new id, queues a description of it without the pixels, and drops the
// node's oldest picture beyond the limit. A queued description is not withdrawn when its picture
// goes, so a reader that falls more than eight pictures behind receives ids that can no longer be
// used as a source.
std::string FfmpegNodes::Keep(node_t& node, picture_t picture) {
  const uint64_t id = nextFrameId_++;
  ffmpeg_output_t out;
  out.frameId = id;
  out.width = static_cast<uint16_t>(picture.frame->width);
  out.height = static_cast<uint16_t>(picture.frame->height);
  out.dataSize = RawSize(picture.frame);
  node.outputs.push_back(std::move(out));
  pictures_[id] = std::make_unique<picture_t>(std::move(picture));
  node.kept.push_back(id);
  while (node.kept.size() > kKeptPictures) {
    pictures_.erase(node.kept.front());
    node.kept.pop_front();
  }
  return "";
}

std::string FfmpegNodes::Decode(uint64_t nodeId, const peer_request_t& r) {
  node_t& node = *nodes_.at(nodeId);
  const std::string& frame = r.strings.at("frame");
  std::vector<uint8_t> bytes;
  // These two codecs arrive in the form their decoders take. H.264 and H.265 arrive
  // length-prefixed and need start codes, since the decoder is opened without any extra
  // configuration data.
  if (node.codec == "av1" || node.codec == "mjpeg") {
    bytes.assign(frame.begin(), frame.end());
  } else if (!LengthPrefixedToAnnexB(frame, bytes)) {
    return "frame is not length-prefixed NAL units";
  }
  AVPacket* packet = av_packet_alloc();
  // Allocates the zeroed padding behind the data that FFmpeg's bitstream readers require, which
  // the plain vector does not have.
  av_new_packet(packet, static_cast<int>(bytes.size()));
  std::memcpy(packet->data, bytes.data(), bytes.size());
  // The request carries the decoding time and an offset from it, so the presentation time is their
  // sum.
  packet->pts = static_cast<int64_t>(r.numbers.at("dts") + r.numbers.at("cts"));
  packet->dts = static_cast<int64_t>(r.numbers.at("dts"));
  int err = avcodec_send_packet(node.ctx, packet);
  av_packet_free(&packet);
  if (err < 0) return "decoding failed: " + AvError(err);
  // One packet may yield no picture, one or several, so the decoder is read until it reports that
  // it has no more.
  for (;;) {
    AVFrame* picture = av_frame_alloc();
    err = avcodec_receive_frame(node.ctx, picture);
    if (err < 0) {
      av_frame_free(&picture);
      break;
    }
    picture_t kept;
    kept.frame = picture;
    kept.sourceCodec = node.codec;
    Keep(node, std::move(kept));
  }
  // EAGAIN only means that the decoder wants more input, the normal way out of the loop. Any other
  // code apart from end of stream is a real failure.
  return err == AVERROR(EAGAIN) || err == AVERROR_EOF ? "" : "decoding failed: " + AvError(err);
}

std::string FfmpegNodes::Rescale(uint64_t nodeId, uint64_t srcFrameId) {
  node_t& node = *nodes_.at(nodeId);
  const auto found = pictures_.find(srcFrameId);
  if (found == pictures_.end()) return "unknown source frame id " + std::to_string(srcFrameId);
  const AVFrame* src = found->second->frame;
  // A second reference to the same pixels with a header of its own. Cropping moves the data
  // pointers in that header, and the stored picture must stay whole for other rescalers.
  AVFrame* view = av_frame_clone(src);
  if (node.cropWidth != 0 && node.cropHeight != 0) {
    if (node.cropLeft + node.cropWidth > static_cast<uint32_t>(src->width) ||
        node.cropTop + node.cropHeight > static_cast<uint32_t>(src->height)) {
      av_frame_free(&view);
      return "crop outside the picture";
    }
    // FFmpeg wants the amount to remove at each edge, not a rectangle. For a 320-wide picture with
    // left 40 and width 160, the right edge loses 320 - 40 - 160 = 120.
    view->crop_left = node.cropLeft;
    view->crop_top = node.cropTop;
    view->crop_right = src->width - node.cropLeft - node.cropWidth;
    view->crop_bottom = src->height - node.cropTop - node.cropHeight;
    // Without the unaligned flag, FFmpeg may round the left offset to suit its alignment and the
    // crop would start at another column.
    av_frame_apply_cropping(view, AV_FRAME_CROP_UNALIGNED);
  }
  const AVPixelFormat format =
      node.format.empty() ? static_cast<AVPixelFormat>(src->format) : av_get_pix_fmt(node.format.c_str());
  // A zero side takes the size after cropping, each side by itself. The aspect ratio is not
  // considered here: 160x0 on a 320x240 view gives 160x240.
  const int width = node.width != 0 ? node.width : view->width;
  const int height = node.height != 0 ? node.height : view->height;
  AVFrame* dst = Convert(node.sws, view, width, height, format, node.flags);
  av_frame_free(&view);
  if (dst == nullptr) return "cannot scale to " + std::to_string(width) + "x" + std::to_string(height);
  if ((node.vflip || node.hflip) && !Flip(dst, node.vflip, node.hflip)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TranscodePeer: flips of " << av_get_pix_fmt_name(format) << " not supported";
  }
  picture_t picture;
  picture.frame = dst;
  // Passed along the chain so that an encoder with an empty codec name can still tell which codec
  // to produce after scaling.
  picture.sourceCodec = found->second->sourceCodec;
  return Keep(node, std::move(picture));
}

namespace {

// Opens the encoder of the node's codec for pictures like the first one.
std::string OpenEncoder(const std::string& codecName, const std::string& sourceCodec, int width, int height,
                        uint32_t clockRate, uint32_t bitrate, uint32_t quality, int gop, int maxB,
                        const std::string& profile, const std::string& preset, const std::string& tuning,
                        AVCodecContext*& ctx, bool& lengthPrefixed) {
  std::string name = codecName;
  bool lossless = false;
  if (name.empty()) {
    // The original frame: intra in the source codec, lossless for H.264.
    name = sourceCodec == "h265" || sourceCodec == "hevc" ? "h265" : sourceCodec == "av1" ? "av1" : "h264";
    lossless = true;
  }
  const AVCodec* codec = nullptr;
  AVPixelFormat format = AV_PIX_FMT_YUV420P;
  if (name == "h264") codec = avcodec_find_encoder_by_name("libx264");
  if (name == "h265") codec = avcodec_find_encoder_by_name("libx265");
  if (name == "av1") codec = avcodec_find_encoder_by_name("libaom-av1");
  if (name == "av1" && codec == nullptr) codec = avcodec_find_encoder_by_name("libsvtav1");
  if (name == "jpg" || name == "mjpeg") {
    codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    format = AV_PIX_FMT_YUVJ420P;
  }
  if (name == "gif") {
    codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
    format = AV_PIX_FMT_RGB8;
  }
  if (codec == nullptr) return "no encoder for " + name;
  ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = format;
  // One tick of the time base is one tick of the stream's clock, so times go in and come out
  // unconverted.
  ctx->time_base = AVRational{1, static_cast<int>(clockRate != 0 ? clockRate : 90000)};
  ctx->framerate = AVRational{25, 1};
  ctx->thread_count = 1;
  ctx->max_b_frames = maxB;
  // A GOP of 1 makes every original frame a key frame, so each can be decoded on its own.
  ctx->gop_size = lossless ? 1 : gop;
  if (bitrate != 0 && !lossless) ctx->bit_rate = bitrate;
  AVDictionary* options = nullptr;
  // The encoders for these two write Annex B, and the packets are converted before they are
  // queued.
  lengthPrefixed = name == "h264" || name == "h265";
  if (name == "h264") {
    if (!preset.empty()) av_dict_set(&options, "preset", lossless ? "ultrafast" : preset.c_str(), 0);
    // The zerolatency tuning turns off lookahead and B-frames, so each picture gives its packet at
    // once. It is added after a requested tuning, since x264 accepts a comma-separated list.
    av_dict_set(&options, "tune", tuning.empty() || lossless ? "zerolatency" : (tuning + ",zerolatency").c_str(), 0);
    // Not applied to lossless output, which x264 can write only in the High 4:4:4 Predictive
    // profile.
    if (!profile.empty() && !lossless) av_dict_set(&options, "profile", profile.c_str(), 0);
    // Puts the SPS and PPS in front of every key frame. No separate configuration is sent, so a
    // reader finds the stream's parameters there.
    av_dict_set(&options, "x264-params", "repeat-headers=1", 0);
    if (lossless) av_dict_set(&options, "qp", "0", 0);
  } else if (name == "h265") {
    if (!preset.empty()) av_dict_set(&options, "preset", preset.c_str(), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    // Only names that start with "main" are passed on; others, such as H.264's "high", are ignored
    // here.
    if (profile.rfind("main", 0) == 0) av_dict_set(&options, "profile", profile.c_str(), 0);
    std::string params = "log-level=error:repeat-headers=1:bframes=" + std::to_string(maxB);
    if (lossless) params += ":lossless=1:keyint=1";
    av_dict_set(&options, "x265-params", params.c_str(), 0);
  } else if (name == "av1") {
    av_dict_set(&options, "usage", "realtime", 0);
    av_dict_set(&options, "cpu-used", "8", 0);
    av_dict_set(&options, "lag-in-frames", "0", 0);
    if (lossless) av_dict_set(&options, "lossless", "1", 0);
  } else if (name == "jpg" || name == "mjpeg") {
    ctx->color_range = AVCOL_RANGE_JPEG;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // The quality is a quantizer from 1 to 31 where lower is better; 0 selects 3 and 50 is cut to
    // 31. FFmpeg expects it in lambda units, hence the factor.
    ctx->global_quality = FF_QP2LAMBDA * static_cast<int>(quality != 0 ? std::min<uint32_t>(quality, 31) : 3);
  }
  const int err = avcodec_open2(ctx, codec, &options);
  // Opening removes the options it recognised and leaves the others in the dictionary, so it has
  // to be freed on either outcome.
  av_dict_free(&options);
  if (err < 0) return "cannot open encoder " + name + ": " + AvError(err);
  return "";
}

}  // namespace

// Sends one picture, or a null one to drain the encoder, then queues every packet that is ready.
// The first picture fixes the encoder's size, and later ones of another size are scaled to it.
std::string FfmpegNodes::EncodePicture(node_t& node, const picture_t* picture, int64_t pts, bool forceKeyFrame) {
  int err = 0;
  if (picture != nullptr) {
    const AVFrame* src = picture->frame;
    if (node.ctx == nullptr) {
      const std::string failure =
          OpenEncoder(node.codec, picture->sourceCodec, src->width, src->height, node.clockRate, node.bitrate,
                      node.quality, node.gop, node.maxB, node.profile, node.preset, node.tuning, node.ctx,
                      node.lengthPrefixed);
      if (!failure.empty()) return failure;
    }
    AVFrame* frame = Convert(node.sws, src, node.ctx->width, node.ctx->height, node.ctx->pix_fmt, SWS_BICUBIC);
    if (frame == nullptr) return "cannot convert the picture for the encoder";
    // Replaces the time taken over from the source picture with the one in the request.
    frame->pts = pts;
    frame->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // In fixed-quality mode the encoder reads the quality from each frame, so the context's value
    // has to be copied over.
    if (node.ctx->flags & AV_CODEC_FLAG_QSCALE) frame->quality = node.ctx->global_quality;
    err = avcodec_send_frame(node.ctx, frame);
    av_frame_free(&frame);
  } else {
    // An encoder that has seen no picture since it was created or last flushed has nothing to
    // drain.
    if (node.ctx == nullptr) return "";
    err = avcodec_send_frame(node.ctx, nullptr);
  }
  if (err < 0) return "encoding failed: " + AvError(err);
  AVPacket* packet = av_packet_alloc();
  for (;;) {
    err = avcodec_receive_packet(node.ctx, packet);
    if (err < 0) break;
    ffmpeg_output_t out;
    out.frameId = nextFrameId_++;
    out.width = static_cast<uint16_t>(node.ctx->width);
    out.height = static_cast<uint16_t>(node.ctx->height);
    const uint8_t* data = packet->data;
    size_t size = static_cast<size_t>(packet->size);
    if (node.lengthPrefixed) {
      out.data = AnnexBToLengthPrefixed(data, size);
    } else if (node.gif) {
      // The encoder's first packet starts with the header: "GIF89a", the
      // screen descriptor and the global colour table.
      size_t header = 0;
      if (size >= 13 && std::memcmp(data, "GIF8", 4) == 0) {
        header = 13;
        // The top bit of byte 10 says that a colour table follows, and the low three bits give its
        // size as 2^(n+1) entries of 3 bytes. For n = 7 that is 3 * (2 << 7) = 768, so the header
        // is 13 + 768 = 781 bytes.
        if ((data[10] & 0x80) != 0) header += 3u * (2u << (data[10] & 7));
        header = std::min(header, size);
      }
      // Cuts off any later header. The flag outlives a flush, so when a new encoder is opened its
      // header is removed too and the packets still join into one animation.
      if (node.gifHeaderSent) {
        data += header;
        size -= header;
        header = 0;
      }
      out.data.assign(data, data + size);
      out.fixedHeaderSize = static_cast<uint32_t>(header);
      node.gifHeaderSent = true;
      // Graphic control extension of the image: its delay in centiseconds.
      uint8_t* gce = out.data.data() + header;
      // The extension starts 21 F9, then a size byte and a flags byte, which puts the delay at
      // offsets 4 and 5. Six bytes must be present before those two are written.
      if (out.data.size() >= header + 6 && gce[0] == 0x21 && gce[1] == 0xF9) {
        double delay = 10;
        if (node.lastPts >= 0 && packet->pts > node.lastPts) {
          // Ticks since the previous packet, converted to hundredths of a second and divided by
          // the speedup. On a 90 kHz clock, 3600 * 100 / 90000 = 4, and a speedup of 2 makes it 2.
          // The first image, and one whose time does not advance, gets 10.
          delay = static_cast<double>(packet->pts - node.lastPts) * 100.0 / node.ctx->time_base.den / node.speedup;
        }
        // Rounds to the nearest whole unit and keeps it within the 16-bit field. The minimum is 1
        // because many players treat a delay of 0 as a slow default.
        const int cs = std::clamp(static_cast<int>(delay + 0.5), 1, 65535);
        gce[4] = static_cast<uint8_t>(cs);
        gce[5] = static_cast<uint8_t>(cs >> 8);
      }
      node.lastPts = packet->pts;
    } else {
      out.data.assign(data, data + size);
    }
    av_packet_unref(packet);
    if (out.data.empty()) continue;
    if (out.data.size() > kMaxPacketSize) {
      av_packet_free(&packet);
      // Returned before the packet is queued, so a reply that cannot be framed is never built from
      // it.
      return "packet of " + std::to_string(out.data.size()) + " bytes does not fit a reply";
    }
    out.dataSize = static_cast<uint32_t>(out.data.size());
    node.outputs.push_back(std::move(out));
  }
  av_packet_free(&packet);
  if (picture == nullptr) {
    // A drained encoder takes no more frames: the next picture opens a new one.
    avcodec_free_context(&node.ctx);
    node.lastPts = -1;
  }
  return err == AVERROR(EAGAIN) || err == AVERROR_EOF ? "" : "encoding failed: " + AvError(err);
}

std::string FfmpegNodes::Encode(uint64_t nodeId, const peer_request_t& r) {
  node_t& node = *nodes_.at(nodeId);
  const uint64_t srcFrameId = r.numbers.at("srcFrameNodeId");
  const auto found = pictures_.find(srcFrameId);
  if (found == pictures_.end()) return "unknown source frame id " + std::to_string(srcFrameId);
  // The clock rate can change only while no encoder is open, because the time base is fixed when
  // it opens. A rate of 0 keeps the earlier one, 90000 at first.
  if (node.ctx == nullptr && r.numbers.at("clockRate") != 0) {
    node.clockRate = static_cast<uint32_t>(r.numbers.at("clockRate"));
  }
  const int64_t pts = static_cast<int64_t>(r.numbers.at("dts") + r.numbers.at("cts"));
  return EncodePicture(node, found->second.get(), pts, r.numbers.at("forceKeyFrame") != 0);
}

std::string FfmpegNodes::Flush(uint64_t nodeId) {
  node_t& node = *nodes_.at(nodeId);
  // Encoders give up the packets they hold. Rescalers hold nothing back, so the next line answers
  // success for them.
  if (node.kind == 3) return EncodePicture(node, nullptr, 0, false);
  if (node.kind != 1) return "";
  int err = avcodec_send_packet(node.ctx, nullptr);
  // End of file here means that the decoder was already draining, which is no failure.
  if (err < 0 && err != AVERROR_EOF) return "flushing failed: " + AvError(err);
  for (;;) {
    AVFrame* picture = av_frame_alloc();
    err = avcodec_receive_frame(node.ctx, picture);
    if (err < 0) {
      av_frame_free(&picture);
      break;
    }
    picture_t kept;
    kept.frame = picture;
    kept.sourceCodec = node.codec;
    Keep(node, std::move(kept));
  }
  // Frames may follow a flush.
  avcodec_flush_buffers(node.ctx);
  return "";
}

// Drops the node together with the pictures it made. Other nodes can no longer name those as a
// source, so their requests must come before the close. An unknown id is ignored.
void FfmpegNodes::Close(uint64_t nodeId) {
  const auto found = nodes_.find(nodeId);
  if (found == nodes_.end()) return;
  for (uint64_t id : found->second->kept) pictures_.erase(id);
  nodes_.erase(found);
}

// Hands out results in the order they were produced. False means that the node is unknown or has
// nothing queued, and the caller's output is then left untouched.
bool FfmpegNodes::TakeOutput(uint64_t nodeId, ffmpeg_output_t& output) {
  const auto found = nodes_.find(nodeId);
  if (found == nodes_.end() || found->second->outputs.empty()) return false;
  output = std::move(found->second->outputs.front());
  found->second->outputs.pop_front();
  return true;
}

}  // namespace kwel::avcodec::testpeer
