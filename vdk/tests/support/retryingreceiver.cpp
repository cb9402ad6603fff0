/*
 * Feeds chunks to a recorder that may stop and restart, then checks what reached the container
 * files. Each stream has its own thread, which writes chunks on a fixed schedule, queues them and
 * sends the oldest until it is accepted, refused or given up. Every chunk leaves a ledger entry
 * with its attempts and last answer. Finish ends the schedule, lets the queues drain and joins the
 * threads; after that Tally compares the ledgers with the recorded frames.
 */
#include "support/retryingreceiver.h"

#include <stdio.h>

#include <deque>
#include <utility>

#include "kwel_mediaformats/readerkwel.h"

namespace qv::vdk::feeder {

namespace {

namespace rec = orvia::vexaron::recording::v1;
using Clock = std::chrono::steady_clock;

// A call that found no recorder, none that records yet, or a full queue:
// the receiver sends the same file again.
bool IsRetried(const grpc::Status& status) {
  // OK falls under default as well, but Run handles it before asking here.
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::INTERNAL:
      return true;
    default:
      return false;
  }
}

std::string AnswerText(const grpc::Status& status) {
  // This text is the key in Answers, so the same code with two messages is counted separately, for
  // example "5 chunk file not found".
  return status.ok() ? "OK" : std::to_string(status.error_code()) + " " + status.error_message();
}

}  // namespace

RetryingReceiver::RetryingReceiver(const H264Source& source, Options options)
    : source_(source), options_(std::move(options)) {
  grpc::ChannelArguments args;
  // A restarted recorder is found again within a retry pause or two, not
  // after the default backoff of seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  channel_ = grpc::CreateCustomChannel(options_.address, grpc::InsecureChannelCredentials(), args);
  stub_ = rec::RecordingAPI::NewStub(channel_);
  // Sized once before any thread exists: each Run keeps a reference to its element, which a later
  // resize would invalidate.
  ledgers_.resize(options_.streams.size());
}

RetryingReceiver::~RetryingReceiver() {
  // Doesn't drain: queued chunks are left unsent, and a call under way ends at its deadline at the
  // latest. After Finish the threads are already joined.
  stop_.store(true);
  feeding_.store(false);
  cv_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void RetryingReceiver::Start() {
  const auto begin = Clock::now();
  const auto streams = static_cast<int64_t>(options_.streams.size());
  for (size_t i = 0; i < options_.streams.size(); ++i) {
    // The streams' chunks fall due spread over the period.
    const auto first = begin + options_.period * static_cast<int64_t>(i) / streams;
    // With four streams and a period of 1000 ms the first chunks fall due at 0, 250, 500 and 750
    // ms.
    threads_.emplace_back([this, i, first] { Run(i, first); });
  }
}

template <typename Condition>
bool RetryingReceiver::WaitUntil(Clock::time_point until, Condition condition) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs under mutex_, which is what lets it read done_. The result is the
  // condition's value, also when the time runs out.
  return cv_.wait_until(lock, until, condition);
}

void RetryingReceiver::Run(size_t index, Clock::time_point first_due) {
  const ReceiverStream& stream = options_.streams[index];
  // Filled by this thread without a lock, so it is to be read only after the threads have been
  // joined.
  std::vector<SentChunk>& ledger = ledgers_[index];
  ChunkWriter writer(source_, options_.chunk_dir, stream.mac, stream.channel, options_.start_ms);
  struct Pending {
    FedChunk chunk;
    size_t entry;
    uint64_t sequence;
    Clock::time_point written;
  };
  std::deque<Pending> backlog;
  Clock::time_point next_due = first_due;
  uint64_t sequence = 0;
  while (!stop_.load()) {
    // Chunks fall due whether or not the recorder answers.
    while (feeding_.load() && Clock::now() >= next_due) {
      FedChunk chunk = writer.Next();
      // Has to come before the next line, which moves the chunk away.
      ledger.push_back(SentChunk{chunk.start, static_cast<int>(chunk.frames.size()), 0, grpc::Status(), false});
      // The entry is kept as an index because the ledger may reallocate as it grows. The sequence
      // number is fixed here, so every retry repeats it.
      backlog.push_back(Pending{std::move(chunk), ledger.size() - 1, sequence++, Clock::now()});
      // Advances from the due time, not from now, so delays are caught up: with a 1 s period and a
      // call that blocks until 3.2 s, the chunks due at 1, 2 and 3 s are written together.
      next_due += options_.period;
    }
    if (backlog.empty()) {
      // Nothing queued and no more feeding means this stream is finished; otherwise sleep until
      // the next chunk is due or Finish wakes the thread.
      if (!feeding_.load()) break;
      WaitUntil(next_due, [this] { return stop_.load() || !feeding_.load(); });
      continue;
    }
    Pending& front = backlog.front();
    // A gRPC client context serves a single call, so each attempt makes a new one.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + options_.call_deadline);
    rec::RecordChunkResponse response;
    const grpc::Status status =
        stub_->RecordChunk(&context, MakeRequest(stream.camera_id, stream.channel, front.chunk, front.sequence),
                           &response);
    SentChunk& entry = ledger[front.entry];
    ++entry.attempts;
    entry.answer = status;
    Note(status);
    if (status.ok()) {
      backlog.pop_front();
      accepted_.fetch_add(1);
      cv_.notify_all();
      continue;
    }
    if (IsRetried(status)) {
      // The window runs from when the file was written, not from the first call. A chunk that
      // waited in the backlog longer than the window still gets one call and is then given up.
      if (Clock::now() - front.written < options_.retry_window) {
        WaitUntil(Clock::now() + options_.retry_pause, [this] { return stop_.load(); });
        continue;
      }
      entry.given_up = true;
    }
    // Refused for good: the file is the receiver's to remove (the recorder
    // removed it already for a camera it does not record).
    ::remove(front.chunk.path.c_str());
    backlog.pop_front();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted under the mutex because Finish waits for done_ to reach the number of streams.
  ++done_;
  cv_.notify_all();
}

void RetryingReceiver::Note(const grpc::Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts calls, not chunks: one accepted at the third attempt adds three answers.
  ++answers_[AnswerText(status)];
}

bool RetryingReceiver::Finish(std::chrono::milliseconds guard) {
  feeding_.store(false);
  cv_.notify_all();
  const bool drained =
      WaitUntil(Clock::now() + guard, [this] { return done_ == options_.streams.size(); });
  // Set only after the wait, since it would end the threads with chunks still queued. When the
  // guard expires, it cuts the retries short and the result is false.
  stop_.store(true);
  cv_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  return drained;
}

bool RetryingReceiver::WaitForAccepted(uint64_t n, std::chrono::milliseconds guard) {
  // The wait also ends on a stop, so the count is checked once more.
  return WaitUntil(Clock::now() + guard, [&] { return accepted_.load() >= n || stop_.load(); }) &&
         accepted_.load() >= n;
}

std::map<std::string, uint64_t> RetryingReceiver::Answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

std::map<int64_t, int> RecordedFrames(const std::vector<std::string>& paths) {
  std::map<int64_t, int> counts;
  for (const std::string& path : paths) {
    int32_t result = 0;
    auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
    if (!reader) continue;
    while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
      // Keys are wall-clock times in milliseconds, the form Tally looks up. Frames without a clock
      // sync aren't counted, and files that don't open are passed over, so their frames show up as
      // missing.
      if (frame->clockSync != nullptr) ++counts[frame->clockSync->ToWallClock(frame->timestamps, 1000)];
    }
  }
  return counts;
}

RestartTally Tally(const RetryingReceiver& receiver,
                   const std::function<std::vector<std::string>(const ReceiverStream&)>& paths_of, int fps) {
  RestartTally tally;
  auto problem = [&](const std::string& text) {
    if (tally.first_problem.empty()) tally.first_problem = text;
  };
  for (size_t i = 0; i < receiver.StreamCount(); ++i) {
    const ReceiverStream& stream = receiver.Stream(i);
    const std::map<int64_t, int> frames = RecordedFrames(paths_of(stream));
    for (const SentChunk& chunk : receiver.Chunks(i)) {
      int missing = 0;
      int doubled = 0;
      for (int f = 0; f < chunk.frames; ++f) {
        // Times must match to the millisecond, with integer division: at 30 fps frames 1 and 2 are
        // looked up at start + 33 and start + 66.
        const auto found = frames.find(chunk.start + f * 1000 / fps);
        const int count = found == frames.end() ? 0 : found->second;
        missing += count == 0 ? 1 : 0;
        doubled += count > 1 ? 1 : 0;
      }
      if (!chunk.answer.ok()) {
        // A call the recorder took whose answer a stop cut off: the repeat
        // finds the chunk recorded and gone ("chunk file not found").
        if (missing == 0 && doubled == 0 && chunk.attempts > 1 &&
            chunk.answer.error_code() == grpc::StatusCode::NOT_FOUND) {
          ++tally.answer_lost;
          continue;
        }
        // A chunk given up is counted but isn't reported as a problem, unlike one the recorder
        // refused.
        ++(chunk.given_up ? tally.given_up : tally.refused);
        if (!chunk.given_up) problem(stream.camera_id + "/" + std::to_string(stream.channel) + " chunk " +
                                     std::to_string(chunk.start) + " answered " + AnswerText(chunk.answer));
        continue;
      }
      ++tally.accepted;
      const std::string which = stream.camera_id + "/" + std::to_string(stream.channel) + " chunk " +
                                std::to_string(chunk.start) + " (" + std::to_string(chunk.attempts) + " calls)";
      // Each accepted chunk lands in exactly one of lost, duplicated and recorded; one with both
      // missing and doubled frames counts as lost.
      if (missing > 0) {
        ++tally.lost;
        problem(which + ": " + std::to_string(missing) + " frames missing");
      } else if (doubled > 0) {
        ++tally.duplicated;
        problem(which + ": " + std::to_string(doubled) + " frames twice");
      } else {
        ++tally.recorded;
      }
    }
  }
  return tally;
}

}  // namespace qv::vdk::feeder
