/*
 * Collects timing records under one mutex until ComputeAverage folds them into a running average
 * and discards them. GetRawData only copies the records, so a caller that wants both must call it
 * first.
 */
#include "qvcommon/stats/statshandler.h"

#include <boost/json/array.hpp>

#include "kwel_abstraction/log.h"
#include "qvcommon/servicecodes.h"

namespace qv {

using namespace kwel::abstraction;

void StatsHandler::Push(const Stats& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
  if (verbose_) {
    // Printed from the stored copy because ToString writes its text into the object, which the
    // const parameter does not allow.
    KWEL_LOG(LOG_LEVEL_DEBUG) << "\n===\nStatsHandler::" << "Push" << records_.back().ToString() << "\n===";
  }
}

void StatsHandler::Push(const std::list<Stats>& records) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (verbose_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "StatsHandler::" << "Push" << " group\n===\n";
  }
  for (const Stats& record : records) {
    records_.push_back(record);
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << records_.back().ToString();
    }
  }
  if (verbose_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "\n===";
  }
}

void StatsHandler::GetRawData(boost::json::object& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (records_.empty()) {
    return;
  }
  boost::json::array raw;
  raw.reserve(records_.size());
  for (const Stats& record : records_) {
    boost::json::object item;
    record.ToJson(item);
    raw.emplace_back(std::move(item));
  }
  out["raw_data"] = std::move(raw);
}

int64_t StatsHandler::ComputeAverage(uint64_t& average) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (records_.empty()) {
    average = average_;
    return kErrFailed;
  }
  for (const Stats& record : records_) {
    // Each record weighs as much as all earlier ones together, in integer division: from average_
    // 0, times of 100 and 200 give 50, then 125. The value carries over to the next call.
    average_ = (static_cast<uint64_t>(record.GetTime()) + average_) / 2;
  }
  average = average_;
  records_.clear();
  return 0;
}

uint64_t StatsHandler::GetAverage() {
  std::lock_guard<std::mutex> lock(mutex_);
  return average_;
}

}  // namespace qv
