/*
 * Keeps the sum of the bytes that the streams report and picks streams to end while that sum is
 * over the limit. Set does the choosing under the mutex and tells the chosen members after
 * releasing it. Throughout, total_ equals the sum of held over the entries, and an ended entry
 * counts as 0.
 */
#include "asyncgrpc/subscriberbudget.h"

#include <string>
#include <utility>
#include <vector>

namespace qv::vdk {

SubscriberBudget::SubscriberBudget(size_t limit) : limit_(limit) {}

SubscriberBudget& SubscriberBudget::Process() {
  static SubscriberBudget budget;
  return budget;
}

std::string SubscriberBudget::EndText(size_t held, size_t total, size_t limit) {
  return "subscribers hold " + std::to_string(total) + " bytes, over their budget of " + std::to_string(limit) +
         "; ending the stream that holds the most (" + std::to_string(held) + " bytes)";
}

// Ends nothing by itself; a lower limit takes effect at the next Set.
void SubscriberBudget::SetLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

size_t SubscriberBudget::Limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

size_t SubscriberBudget::Total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

size_t SubscriberBudget::Members() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

SubscriberBudget::Id SubscriberBudget::Join(std::weak_ptr<Member> member) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Id id = next_id_++;
  // Only a weak reference, so the budget does not keep a stream alive.
  entries_.emplace(id, Entry{std::move(member), 0, false});
  return id;
}

bool SubscriberBudget::Set(Id id, size_t held) {
  struct Chosen {
    std::weak_ptr<Member> member;
    size_t held;
  };
  std::vector<Chosen> chosen;
  size_t total = 0;
  size_t limit = 0;
  bool counted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.ended) return false;
    // Replaces the stream's old share by the new one. With a limit of 100, A at 60 and B reporting
    // 50, the sum is 110; A is chosen, 50 remain, and B gets true.
    total_ = total_ - it->second.held + held;
    it->second.held = held;
    // Copied before streams are chosen, so EndForBudget gets the sum that broke the limit.
    total = total_;
    limit = limit_;
    // A scan per stream chosen: a stream is chosen once, and only while the
    // sum is over the limit.
    while (total_ > limit_) {
      Entry* largest = nullptr;
      for (auto& [other, entry] : entries_) {
        if (!entry.ended && entry.held > 0 && (!largest || entry.held > largest->held)) largest = &entry;
      }
      if (!largest) break;
      largest->ended = true;
      total_ -= largest->held;
      chosen.push_back({largest->member, largest->held});
      largest->held = 0;
    }
    // The reporting stream may itself have been the largest.
    counted = !it->second.ended;
  }
  for (const Chosen& c : chosen) {
    // A member that is already destroyed is skipped; its bytes have left the sum anyway.
    if (std::shared_ptr<Member> member = c.member.lock()) member->EndForBudget(c.held, total, limit);
  }
  return counted;
}

void SubscriberBudget::Leave(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Subtracts 0 for a stream that was chosen, as its bytes were taken off then.
  total_ -= it->second.held;
  entries_.erase(it);
}

}  // namespace qv::vdk
