// The recorder as RecordingService::Run builds it before its gRPC server,
// in process, for tests of the start-up, the camera refresh and the
// internal restart: the configuration (initialised once per test binary),
// the tmpfs manager over a chunk area in /dev/shm, a connection pool on a
// scratch database, the loop-mounted ext4 test volume as "vol-main" and the
// request dispatcher with its real pools and housekeeper. A state observer
// subscribed before the start sees every state record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "support/pipelinetesting.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "vdk/requestdispatcher.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk::vdktest {

// Every state record and statistics batch the dispatcher sends, in order.
class StateObserver : public RequestDispatcher::Observer {
 public:
  void OnRecordingChanged(const std::vector<ChangedRecordingInfo>&) override {}
  void OnRecordingDeleted(const std::vector<DeletedRecordingInfo>&) override {}
  void OnCameraStats(const std::vector<qv::StreamStats>&) override {}
  void OnLostRecordings(const std::list<LostRecordingInfo>&) override {}
  void OnServiceStateChange(const RecordingServiceStateToSend& state) override;

  std::vector<RecordingServiceStateToSend> States();
  // The states in order with repeats of the same state folded.
  std::vector<ServiceState::State> Road();
  // Waits until a record of this state arrives after the first `after`
  // records; a guard time against hangs.
  bool WaitFor(ServiceState::State state, size_t after = 0,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordingServiceStateToSend> states_;
};

struct StartupOptions {
  int request_handlers = 2;
  int heavy_task_handlers = 3;
};

class StartupHarness {
 public:
  // Environment of the configuration read once per binary: three restore
  // threads and 1-MiB container files. Call before the first harness.
  static void InitServiceOnce();

  // The pool connects to the scratch database, or with pool_conn_str set
  // to that connection string instead.
  explicit StartupHarness(const std::string& database_name, const std::string& pool_conn_str = "");
  ~StartupHarness();
  StartupHarness(const StartupHarness&) = delete;
  StartupHarness& operator=(const StartupHarness&) = delete;

  // The ext4 test volume cannot be made here: skip (WhyNot says why).
  bool Unavailable() const { return storage_->Unavailable(); }
  const std::string& WhyNot() const { return storage_->WhyNot(); }
  bool StorageOk() const { return storage_->Ok(); }

  // Starts the dispatcher's pools and the housekeeper.
  void Start(const StartupOptions& options = StartupOptions());
  // Stops and joins the dispatcher; idempotent.
  void Stop();

  const std::string& DatabaseName() const { return database_->Name(); }
  qv::test::StorageTestEnv& Storage() { return *storage_; }
  std::string VideoPath() { return storage_->Main().video_path; }
  pipelinetest::ChunkArea& Chunks() { return *chunks_; }
  std::shared_ptr<TmpfsManager> Tmpfs() { return tmpfs_; }
  std::shared_ptr<qv::ConnectionPool> Pool() { return pool_; }
  RequestDispatcher& Dispatcher() { return *dispatcher_; }
  StateObserver& Observer() { return *observer_; }

  // The product's rows: the NVR and cameras with an enabled HQ channel
  // (settings JSON as the application writes it).
  void InsertNvr(const std::string& global_settings = "{}");
  void InsertCamera(const std::string& id, const std::string& mac, const std::string& recording_settings = "{}",
                    const std::string& recording_path = "");
  // Runs sql as the superuser on the scratch database.
  std::vector<qv::test::SqlRow> Query(const std::string& sql);

 private:
  std::unique_ptr<qv::test::ScratchDatabase> database_;
  std::unique_ptr<qv::test::StorageTestEnv> storage_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::shared_ptr<TmpfsManager> tmpfs_;
  std::shared_ptr<StateObserver> observer_;
  std::unique_ptr<RequestDispatcher> dispatcher_;
  std::string saved_tmpfs_path_;
  bool started_ = false;
};

}  // namespace qv::vdk::vdktest
