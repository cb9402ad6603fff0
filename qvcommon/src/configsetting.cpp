/*
 * Loads a JSON file into one in-memory object that is shared through a single instance. Init and
 * Reload take the same path: drop what is held, read the whole file, parse it, and accept it only
 * when the root is a JSON object. A result of 0 means the new content is in place; after a
 * reported failure the configuration is empty, not the previous one.
 */
#include "qvcommon/configsetting.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "kwel_abstraction/log.h"
#include "qvcommon/servicecodes.h"

namespace qv {

using namespace kwel::abstraction;

ConfigSetting* ConfigSetting::GetInstance() {
  static ConfigSetting* instance = nullptr;
  if (instance == nullptr) {
    instance = new ConfigSetting();
  }
  return instance;
}

ConfigSetting::~ConfigSetting() { Uninit(); }

int64_t ConfigSetting::Init(const std::string& path) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> Config::" << "Init";
  const int64_t result = Reload(path);
  // Set after Reload, because Reload calls Uninit, which resets the flag.
  if (result == 0) {
    initialized_ = true;
  }
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Config::" << "Init";
  return result;
}

int64_t ConfigSetting::Reload(const std::string& path) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> Config::" << "Reload";
  // The old configuration goes first, whatever the file holds.
  Uninit();

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    std::cout << "Failed to open configuration file: " << path << std::endl;
    return kErrFailed;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  // With an error_code, parse reports bad syntax through ec instead of throwing.
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) {
    std::cerr << "Failed to parse configuration file: " << ec.message() << std::endl;
    return kErrFailed;
  }
  if (!value.is_object()) {
    std::cerr << "Configuration file is not a valid JSON object" << std::endl;
    return kErrFailed;
  }
  config_ = value.as_object();
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Config::" << "Reload";
  return 0;
}

void ConfigSetting::Uninit() {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> Config::" << "Uninit";
  config_.clear();
  initialized_ = false;
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Config::" << "Uninit";
}

}  // namespace qv
