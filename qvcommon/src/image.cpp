#include "qvcommon/image.h"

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

std::ostream& operator<<(std::ostream& os, const Image& image) {
  return os << "Image(" << image.width << "x" << image.height << " size=" << image.data.size() << ")";
}

std::ostream& operator<<(std::ostream& os, const std::shared_ptr<Image>& image) {
  if (!image) return os << "Image(nullptr)";
  return os << *image;
}

}  // namespace qv
