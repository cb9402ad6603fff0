// Image payload passed between the snapshot code and the RPC front end.
// Always held by shared pointer and shared read-only between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace qv {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string data;  // encoded bytes (JPEG in every use of the recorder)
};

// Null when the bytes are empty or a dimension is 0; the bytes are not
// inspected.
std::shared_ptr<Image> CreateImage(std::string&& data, uint32_t width, uint32_t height);
// Copying form; also null for a null pointer or a zero length.
std::shared_ptr<Image> CreateImage(const void* data, size_t size, uint32_t width, uint32_t height);

// Takes the JPEG bytes over, with the size read from their frame header;
// null when the bytes are no JPEG whose size can be read.
std::shared_ptr<Image> CreateImageFromJpeg(std::string&& jpeg);

// "Image(640x360 size=23817)"; "Image(nullptr)" for a null pointer.
std::ostream& operator<<(std::ostream& os, const Image& image);
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<Image>& image);

}  // namespace qv
