// qv::ConfigSetting: the process-wide holder of one JSON object read from a
// settings file. The statistics centre reads it; nothing in the recorder loads
// a file into it. Not synchronised: loading and reading must not overlap.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

namespace qv {

class ConfigSetting {
 public:
  // Created on the first call and never destroyed; the first call must not
  // race with another.
  static ConfigSetting* GetInstance();

  virtual ~ConfigSetting();
  ConfigSetting(const ConfigSetting&) = delete;
  ConfigSetting& operator=(const ConfigSetting&) = delete;

  // Reload, and marks the setting initialised when it succeeded.
  int64_t Init(const std::string& path);
  // Drops the configuration, then reads the file: 0, or kErrFailed with the
  // configuration left empty (the reason goes to stdout or stderr).
  int64_t Reload(const std::string& path);
  void Uninit();

  boost::json::object& GetConfig() { return config_; }
  bool IsInitialized() const { return initialized_; }

 private:
  ConfigSetting() = default;

  bool initialized_ = false;
  boost::json::object config_;
};

}  // namespace qv
