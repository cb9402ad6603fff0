/*
 * Matches the recorder's change notifications with the chunks the feeder has announced and turns
 * the totals into status lines. Senders enter a chunk under its camera, channel and end time
 * before sending it, and take it out again if it is refused. A reader thread moves reported chunks
 * from pending into the counts, while another thread may ask for the lines at any time. One mutex
 * guards the totals and the two subscription flags; the camera and channel lists are not changed
 * after construction and are read without it.
 */
#include "recordingstatus.h"

#include <algorithm>
#include <sstream>

#include "common/textutils.h"

namespace qv::vdk::feeder {

namespace {

namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;

std::string Plural(uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

rec::NotificationsRequest Subscription() {
  rec::NotificationsRequest request;
  // The service state comes first on every new subscription: it tells
  // that the recorder has taken this one.
  request.mutable_filter()->add_types(types::NOTIFICATION_TYPE_RECORDING_CHANGED);
  request.mutable_filter()->add_types(types::NOTIFICATION_TYPE_SERVICE_STATE_CHANGED);
  return request;
}

}  // namespace

RecordingStatus::RecordingStatus(rec::RecordingAPI::Stub& stub, std::vector<std::string> camera_ids,
                                 std::vector<int> channels)
    : camera_ids_(std::move(camera_ids)), channels_(std::move(channels)) {
  reader_ = stub.Notifications(&context_, Subscription());
  // Started last, when the reader and all other members exist, because Read() uses them at once.
  thread_ = std::thread([this] { Read(); });
}

RecordingStatus::~RecordingStatus() {
  // Read() may be blocked waiting for a message. Cancelling makes that wait fail, so the loop ends
  // and the join returns.
  context_.TryCancel();
  thread_.join();
}

bool RecordingStatus::WaitSubscribed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The end of the call wakes the waiter too, so a failed connection does not cost the whole
  // timeout. The result is still subscribed_, which stays false in that case.
  subscribed_cv_.wait_for(lock, timeout, [&] { return subscribed_ || ended_; });
  return subscribed_;
}

void RecordingStatus::Expect(const std::string& camera_id, int channel, int64_t end, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[{camera_id, channel}].pending[end] = bytes;
}

void RecordingStatus::Forget(const std::string& camera_id, int channel, int64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[{camera_id, channel}].pending.erase(end);
}

void RecordingStatus::Read() {
  rec::NotificationsResponse message;
  while (reader_->Read(&message)) {
    if (message.has_service_state_changed()) {
      std::lock_guard<std::mutex> lock(mutex_);
      subscribed_ = true;
      subscribed_cv_.notify_all();
    }
    if (!message.has_changed_recording()) continue;
    for (const auto& change : message.changed_recording().content()) OnChanged(change);
  }
  // Finish comes only after a Read has failed, when no message is left. Its status is not kept;
  // waiters learn of the end through ended_.
  reader_->Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  subscribed_cv_.notify_all();
}

// Runs on the reader thread for each reported file. Changes of other cameras are left out before
// the lock is taken, and stream types other than timelapse and rotating are ignored.
void RecordingStatus::OnChanged(const rec::ChangedRecordingFile& change) {
  if (std::find(camera_ids_.begin(), camera_ids_.end(), change.camera_id()) == camera_ids_.end()) return;
  // The wire numbers channels from 1 (HQ).
  const int channel = static_cast<int>(change.channel()) - 1;
  std::lock_guard<std::mutex> lock(mutex_);
  Stream& stream = streams_[{change.camera_id(), channel}];
  if (change.stream_type() == types::STREAM_TYPE_TIMELAPSE) {
    stream.timelapse_files.insert(change.path());
    return;
  }
  if (change.stream_type() != types::STREAM_TYPE_ROTATING) return;
  // A set, since the same container file is reported again with each append but should count once.
  stream.files.insert(change.path());
  // A file's creation and the first append into it report the same end:
  // the chunk counts once.
  const auto chunk = stream.pending.find(static_cast<int64_t>(change.end_timestamp_wc()));
  if (chunk == stream.pending.end()) return;
  ++stream.chunks;
  stream.bytes += chunk->second;
  stream.last_end = std::max(stream.last_end, chunk->first);
  // Drops the reported chunk and all with an earlier end. With 1000, 2000 and 3000 pending, a
  // report for 2000 counts that one, discards 1000 uncounted and leaves 3000.
  stream.pending.erase(stream.pending.begin(), std::next(chunk));
}

std::vector<std::string> RecordingStatus::Lines(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& camera : camera_ids_) {
    std::ostringstream line;
    line << "recorded by " << TimeToString(now_ms, false, true) << " of " << camera << ":";
    std::string timelapse;
    for (size_t i = 0; i < channels_.size(); ++i) {
      // The lookup creates an empty entry for a stream without reports, so every channel is
      // printed, with zero chunks and "-" as its last end.
      const Stream& stream = streams_[{camera, channels_[i]}];
      line << (i == 0 ? " " : " | ") << "ch" << channels_[i] << " " << Plural(stream.chunks, "chunk") << ", "
           << SizeToString(stream.bytes, false) << " in " << Plural(stream.files.size(), "file")
           << ", last ends " << (stream.last_end == 0 ? "-" : TimeToString(stream.last_end, false, true));
    }
    // Goes through all known streams and not just channels_, because timelapse files may be
    // reported on a channel the feeder does not send.
    for (const auto& [key, stream] : streams_) {
      if (key.first != camera || stream.timelapse_files.empty()) continue;
      timelapse += (timelapse.empty() ? " ch" : ", ch") + std::to_string(key.second) + " " +
                   Plural(stream.timelapse_files.size(), "file");
    }
    line << " | timelapse" << (timelapse.empty() ? " no file yet" : timelapse);
    lines.push_back(line.str());
  }
  return lines;
}

}  // namespace qv::vdk::feeder
