/*
 * Builds shared Image objects that own their bytes, and prints images by dimensions and byte
 * count, without the data. The creators all end in the overload that takes a string, which refuses
 * empty data or a zero side with a null result, so callers must check what they get.
 */
#include "qvcommon/image.h"

#include "kwel_media/jpegutils.h"

namespace qv {

std::shared_ptr<Image> CreateImage(std::string&& data, uint32_t width, uint32_t height) {
  if (data.empty() || width == 0 || height == 0) return nullptr;
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->data = std::move(data);
  return image;
}

std::shared_ptr<Image> CreateImage(const void* data, size_t size, uint32_t width, uint32_t height) {
  if (data == nullptr || size == 0) return nullptr;
  return CreateImage(std::string(static_cast<const char*>(data), size), width, height);
}

std::shared_ptr<Image> CreateImageFromJpeg(std::string&& jpeg) {
  // The dimensions are read from the JPEG before the move below takes its bytes away.
  uint32_t width = 0, height = 0;
  if (!kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), width, height)) {
    return nullptr;
  }
  return CreateImage(std::move(jpeg), width, height);
}

std::ostream& operator<<(std::ostream& os, const Image& image) {
  return os << "Image(" << image.width << "x" << image.height << " size=" << image.data.size() << ")";
}

std::ostream& operator<<(std::ostream& os, const std::shared_ptr<Image>& image) {
  if (!image) return os << "Image(nullptr)";
  return os << *image;
}

}  // namespace qv
