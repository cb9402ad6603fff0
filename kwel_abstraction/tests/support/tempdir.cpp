#include "support/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "kwel_abstraction/log.h"

namespace kwel::testsupport {

TempDir::TempDir(const std::string& base) {
  std::string pattern = base + "/kweltestXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed below " + base);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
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

namespace {

std::mutex g_mutex;
std::vector<log_record_t> g_records;
std::vector<log_record_t> g_all_records;

void Sink(int32_t level, uint32_t category, const char* text, size_t length, bool) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.push_back({level, category, std::string(text, length)});
  g_all_records.push_back(g_records.back());
}

}  // namespace

void InstallLogCapture() {
  static const int32_t installed = abstraction::SetLogCallback(&Sink);
  (void)installed;
  ClearCapturedLog();
}

std::vector<log_record_t> CapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_records;
}

std::vector<log_record_t> AllCapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_all_records;
}

void ClearCapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.clear();
}

}  // namespace kwel::testsupport
