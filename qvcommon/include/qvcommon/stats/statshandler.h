// qv::StatsHandler: the timing records of one named source. Producers push
// records from any thread; the statistics centre drains them once per cycle
// into its report and folds their times into a running average.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "qvcommon/stats/stats.h"

namespace qv {

class StatsHandler {
 public:
  StatsHandler() = default;
  StatsHandler(const StatsHandler&) = delete;
  StatsHandler& operator=(const StatsHandler&) = delete;

  void SetName(const std::string& name) { name_ = name; }
  const std::string& GetName() const { return name_; }
  void SetVerbose(bool verbose) { verbose_ = verbose; }

  void Push(const Stats& record);
  void Push(const std::list<Stats>& records);

  // Sets out's "raw_data" to the records' JSON forms; nothing without records.
  void GetRawData(boost::json::object& out);
  // Folds every record into the average (average = (time + average) / 2 in
  // order) and drops the records: 0, or kErrFailed without records; average
  // receives the (unchanged) average either way.
  int64_t ComputeAverage(uint64_t& average);
  uint64_t GetAverage();

 private:
  std::string name_;
  std::mutex mutex_;
  std::list<Stats> records_;
  uint64_t average_ = 0;
  bool verbose_ = false;
};

}  // namespace qv
