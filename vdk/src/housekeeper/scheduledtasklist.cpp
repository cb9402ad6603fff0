/*
 * Keeps the pending tasks in one list sorted by due time, with at most one entry for an id, so
 * PopDue has to look at the front only.
 */
#include "vdk/scheduledtasklist.h"

#include <utility>

namespace qv::vdk {

void ScheduledTaskList::Schedule(std::function<void()> task, int64_t due, int id) {
  Cancel(id);
  // Stops at the first entry not due earlier, so a new task goes ahead of one with the same due
  // time.
  auto it = tasks_.begin();
  while (it != tasks_.end() && it->due < due) ++it;
  tasks_.insert(it, ScheduledTask{std::move(task), due, id});
}

void ScheduledTaskList::Cancel(int id) {
  tasks_.remove_if([id](const ScheduledTask& entry) { return entry.id == id; });
}

bool ScheduledTaskList::PopDue(int64_t now, std::function<void()>& task) {
  if (tasks_.empty() || tasks_.front().due > now) return false;
  task = std::move(tasks_.front().task);
  tasks_.pop_front();
  return true;
}

std::vector<int> ScheduledTaskList::Ids() const {
  std::vector<int> ids;
  for (const auto& entry : tasks_) ids.push_back(entry.id);
  return ids;
}

int64_t ScheduledTaskList::DueOf(int id) const {
  for (const auto& entry : tasks_) {
    if (entry.id == id) return entry.due;
  }
  return -1;
}

}  // namespace qv::vdk
