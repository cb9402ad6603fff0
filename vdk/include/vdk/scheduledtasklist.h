// The housekeeper's timed tasks: at most one pending entry per task id,
// ordered by due time; among equal due times the entry scheduled last runs
// first. Owned and used by the housekeeper thread only (no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

namespace qv::vdk {

struct ScheduledTask {
  std::function<void()> task;
  int64_t due = 0;  // ns since the epoch on the service clock (may be simulated)
  int id = 0;
};

class ScheduledTaskList {
 public:
  // Replaces any pending entry of id.
  void Schedule(std::function<void()> task, int64_t due, int id);
  // Removes every pending entry of id; an unknown id is ignored.
  void Cancel(int id);
  // Takes the first entry when it is due at or before now.
  bool PopDue(int64_t now, std::function<void()>& task);

  size_t Size() const { return tasks_.size(); }
  bool Empty() const { return tasks_.empty(); }
  // Pending ids in the order they would run.
  std::vector<int> Ids() const;
  // Due time of id's entry, or -1.
  int64_t DueOf(int id) const;

 private:
  std::list<ScheduledTask> tasks_;
};

}  // namespace qv::vdk
