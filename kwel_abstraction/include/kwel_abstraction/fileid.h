// Identity of a file (device, inode, size, path, file-system type) as the
// storage layer records it for its container files, and an owned descriptor
// paired with its identity.
#pragma once

#include <cstdint>
#include <string>

namespace kwel::abstraction {

struct file_id_t {
  file_id_t() = default;

  void Clear();
  // stat and statfs of the path; 0, or the errno code with the identity empty.
  int32_t Init(const std::string& file_path);
  // fstat and fstatfs of an open descriptor; the path stays empty.
  int32_t Init(int fd);

  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  std::string path;  // empty when taken from a descriptor
  int64_t fsType = 0;  // statfs magic number
};

// Owns a descriptor (closed on destruction when >= 0) with its identity.
struct file_handle_t {
  explicit file_handle_t(int descriptor);
  ~file_handle_t();
  file_handle_t(const file_handle_t&) = delete;
  file_handle_t& operator=(const file_handle_t&) = delete;

  int fd = -1;
  file_id_t id;
};

}  // namespace kwel::abstraction
