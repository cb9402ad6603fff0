/*
 * Numbers the operations across the process and runs each one's work and completion notice as one
 * posted task.
 */
#include "thumbnail/operation.h"

namespace qv::vdk {
namespace {
std::atomic<uint64_t> g_next_operation_id{0};
}  // namespace

Operation::Operation(OperationObserver* observer) : id_(g_next_operation_id.fetch_add(1)), observer_(observer) {}

void Operation::Start(std::shared_ptr<qv::IOService> executor) {
  executor_ = executor;
  // The task holds its own reference, so the operation lives until it has run.
  std::shared_ptr<Operation> self = shared_from_this();
  executor->Post([self] {
    self->DoWork();
    self->NotifyDone();
  });
}

void Operation::NotifyDone() {
  bool expected = false;
  if (!done_.compare_exchange_strong(expected, true)) return;
  if (observer_ != nullptr) observer_->OperationDone(shared_from_this());
}

}  // namespace qv::vdk
