// RecordingService: the process-wide holder of the recorder's configuration
// and of its long-lived shared objects (image thread pool, tmpfs and
// transcoder configurations, tmpfs manager, database connection pool).
//
// main creates it through GetInstance and calls, on the main thread, Init
// (configuration file, console defaults, environment overrides, log files,
// configuration singletons), Start (thread "vdk_gs" running Run), and on
// SIGTERM ShutDown and Join. Settings are written only by Init, before any
// other recorder thread exists, and read afterwards from any thread without
// locks through the accessors.
//
// Precedence of a setting: built-in default < console default (the settings
// the console table touches) < configuration file (only when the
// environment variable is absent) < KWEL_VDK_ environment variable.
#pragma once

#include <boost/json/object.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qvcommon/console.h"
#include "vdk/errorcode.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace qv {
class ConnectionPool;
class ScalableThreadPool;
}  // namespace qv

namespace qv::vdk {

class RecordingServiceImpl;
class RequestDispatcher;
class StreamingServiceImpl;
class TmpfsManager;
class TranscoderConfig;
struct TmpfsConfig;

class RecordingService : public std::enable_shared_from_this<RecordingService> {
 public:
  // The settings that the console table and its derivation rules set.
  struct ConsoleSizing {
    int32_t num_recycle_files = 0;
    int32_t num_db_connections_max = 0;
    int32_t num_db_connections_min = 0;
    int32_t num_req_handlers = 0;
    int32_t num_hth_handlers = 0;
    int32_t num_db_restore_threads = 0;
    int32_t num_grpc_worker_threads = 0;
    int32_t num_recording_cqs = 0;
    int32_t max_request_acceptors = 0;
    int32_t max_concurrent_streams = 0;
  };

  // Built-in defaults of the sizing settings for hw hardware threads.
  static ConsoleSizing BuiltInSizing(uint32_t hw);
  // The console table applied to sizing: a known type sets recycle files,
  // database pool and handlers; every type derives the rest from the
  // handler count and the pool maximum. Pure, so every row can be checked.
  static ConsoleSizing ApplyConsoleTable(Console::Type type, ConsoleSizing sizing);

  // Points the console detection at the version file that
  // KWEL_VDK_VERSION_FILE names, when it is set (the console's own file
  // otherwise). main calls it before the first detection, which comes
  // before Init.
  static void ApplyVersionFileOverride();

  // The process-wide instance, created on the first call (made by main
  // before any other thread runs).
  static std::shared_ptr<RecordingService> GetInstance();
  // Drops the process-wide reference, so that the service is destroyed by
  // main and not in static destruction.
  static void DropInstance();

  RecordingService();
  virtual ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  // Reads the configuration file at path and everything that depends on
  // it. kGeneralError when the file cannot be opened or parsed or is not a
  // JSON object (a message on standard output or error, nothing else
  // initialised); every bad single value is logged and skipped.
  ErrorCode Init(const std::string& path);
  // Log files, log sink and crash log; always 0.
  int32_t InitLog(const std::string& log_path, const std::string& log_level, int32_t log_size, int32_t log_count);
  void ConsoleDefaultSettings();

  // Starts the thread "vdk_gs"; returns at once. Called once.
  void Start();
  // Body of "vdk_gs": runtime objects, dispatcher, gRPC server, then the
  // server's wait and the dispatcher's stop. When the server does not
  // start it stops the dispatcher at once and wakes main through the
  // shutdown pipe.
  ErrorCode Run();
  // Stops what Run started; returns when it is shut down. Main thread.
  void ShutDown();
  // Joins "vdk_gs", then releases the server, the service implementations
  // and the generated services, in that order, on the calling thread.
  void Join();
  // The server did not start (known once "vdk_gs" has been joined).
  bool ServerFailed() const { return server_failed_; }

  // Stores the objects that Run creates for the other subsystems.
  void SetRuntimeObjects(std::shared_ptr<TmpfsManager> tmpfs_manager,
                         std::shared_ptr<qv::ConnectionPool> connection_pool);

  const std::string& GetLogPath() const { return log_path_; }
  const std::string& GetLogLevel() const { return log_level_; }
  int32_t GetLogSize() const { return log_size_; }
  int32_t GetLogCount() const { return log_count_; }
  const std::string& GetJsonDbPath() const { return json_db_path_; }
  const std::string& GetGrpcAddress() const { return grpc_address_; }
  const std::string& GetDbConnectString() const { return db_connect_string_; }
  uint64_t GetTzrFileSize() const { return tzr_file_size_; }
  const std::string& GetTranscoderUri() const { return transcoder_uri_; }
  int32_t GetNumReqHandlers() const { return sizing_.num_req_handlers; }
  int32_t GetNumHthHandlers() const { return sizing_.num_hth_handlers; }
  int32_t GetNumDbRestoreThreads() const { return sizing_.num_db_restore_threads; }
  int32_t GetNumRecycleFiles() const { return sizing_.num_recycle_files; }
  int32_t GetNumDbConnectionsMax() const { return sizing_.num_db_connections_max; }
  int32_t GetNumDbConnectionsMin() const { return sizing_.num_db_connections_min; }
  int32_t GetNumGrpcWorkerThreads() const { return sizing_.num_grpc_worker_threads; }
  int32_t GetMaxRequestAcceptors() const { return sizing_.max_request_acceptors; }
  int32_t GetNumRecordingCqs() const { return sizing_.num_recording_cqs; }
  int32_t GetMaxConcurrentStreams() const { return sizing_.max_concurrent_streams; }
  int32_t GetEndTsUpdateInterval() const { return end_ts_update_interval_; }
  int32_t GetMinGapToReport() const { return min_gap_to_report_; }
  // Bytes that the Notifications and LiveTimelapse streams together may
  // hold for their clients.
  int32_t GetSubscriberQueueBudget() const { return subscriber_queue_budget_; }
  const boost::json::object& GetConfiguration() const { return configuration_; }

  std::shared_ptr<qv::ScalableThreadPool> GetImageThreadPool() const { return image_thread_pool_; }
  std::shared_ptr<TmpfsConfig> GetTmpfsConfig() const { return tmpfs_config_; }
  std::shared_ptr<TranscoderConfig> GetTranscoderConfig() const { return transcoder_config_; }
  std::shared_ptr<TmpfsManager> GetTmpfsManager() const { return tmpfs_manager_; }
  std::shared_ptr<qv::ConnectionPool> GetConnectionPool() const { return connection_pool_; }

 private:
  void ReadNumber(const char* env, const char* key, const char* error_text, const char* label, int32_t& target);
  void ClampToOne(const char* key, int32_t& value);

  // Configuration.
  std::string log_path_ = "/srv/qv/logs/vdk";
  std::string log_level_;  // empty: level 4
  int32_t log_size_ = 15000000;
  int32_t log_count_ = 10;
  std::string json_db_path_ = "/etc/orvia-vantor/jsonDb";
  std::string grpc_address_ = "127.0.0.1:7700";
  std::string db_connect_string_ =
      "dbname=orvia-vantor user=postgres hostaddr=127.0.0.1 port=5433 application_name=vdk keepalives=1 "
      "keepalives_idle=60 keepalives_interval=10 keepalives_count=5 connect_timeout=5";
  uint64_t tzr_file_size_ = 1073741824;
  std::string transcoder_uri_ = "unix:///var/run/qdm/qdm";
  ConsoleSizing sizing_;
  int32_t end_ts_update_interval_ = 30;  // s
  int32_t min_gap_to_report_ = 20000;    // ms
  int32_t subscriber_queue_budget_ = 64 << 20;  // bytes
  boost::json::object configuration_;

  std::shared_ptr<qv::ScalableThreadPool> image_thread_pool_;
  std::shared_ptr<TmpfsConfig> tmpfs_config_;
  std::shared_ptr<TranscoderConfig> transcoder_config_;
  std::shared_ptr<TmpfsManager> tmpfs_manager_;
  std::shared_ptr<qv::ConnectionPool> connection_pool_;

  void ReleaseServer();
  void StopDispatcher(RequestDispatcher* dispatcher);

  // Lifecycle. mutex_ guards the flag, the server and the two service
  // implementations while Run builds them.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool server_start_finished_ = false;
  bool server_failed_ = false;
  // Set by ShutDown once both service implementations have released their
  // calls: the calls' last steps use the dispatcher, so Run destroys it only
  // afterwards.
  bool services_shut_down_ = false;
  // Generated services and the test service: built by Run, released by
  // Join after the server.
  std::unique_ptr<grpc::Service> recording_api_;
  std::unique_ptr<grpc::Service> test_service_;
  std::unique_ptr<grpc::Service> streaming_api_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<RecordingServiceImpl> recording_service_impl_;
  std::shared_ptr<StreamingServiceImpl> streaming_service_impl_;
};

}  // namespace qv::vdk
