/*
 * Creates a uniquely named scratch directory, deletes it on destruction, and writes and reads
 * whole binary files.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kwel::testsupport {

TempDir::TempDir(const std::string& base) {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable copy.
  std::string pattern = base + "/kweltestXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed below " + base);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal through ec instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kwel::testsupport
