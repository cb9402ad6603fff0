#include "vdk/recordingservice.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "asyncgrpc/recording/recordingserviceimpl.h"
#include "asyncgrpc/streaming/streamingserviceimpl.h"
#include "asyncgrpc/subscriberbudget.h"
#include "common/crashlog.h"
#include "common/fileloglocation.h"
#include "common/logger.h"
#include "common/platform.h"
#include "common/systemutils.h"
#include "common/timemanager.h"
#include "common/variant.h"
#include "jsonvalues.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/connectionstring.h"
#include "qvcommon/filemanagerconfig.h"
#include "qvcommon/scalablethreadpool.h"
#include "vdk/debugconfig.h"
#include "vdk/featuresconfig.h"
#include "vdk/requestdispatcher.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/vdk.h"
#include "testserviceimpl.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/traceconfig.h"
#include "vdk/transcoder/transcoderconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_FS;
using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr int32_t kDefaultImagePoolSize = 128;
constexpr int32_t kOldProductMinGapToReport = 300000;  // ms
// How long a stop gives the calls in flight to be answered, and then the
// calls taken last (chunks, answered at once) before the server cancels
// what is left.
constexpr std::chrono::seconds kStopDeadline{3};
constexpr std::chrono::seconds kLastAnswersDeadline{1};

namespace rec = orvia::vexaron::recording::v1;
namespace str = orvia::vexaron::streaming::v1;

// Unix sockets and the loopback addresses; anything else exposes an
// unencrypted service to the network.
bool IsLocalAddress(const std::string& address) {
  if (address.rfind("unix:", 0) == 0 || address.rfind("unix-abstract:", 0) == 0) return true;
  std::string host = address;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host.rfind("::ffff:127.", 0) == 0;
}

// The one sink of the recorder's log lines.
void ForwardToLogger(int32_t level, uint32_t category, const char* text, size_t length, bool) {
  Logger::LogPreformatted(level, category, text, length);
}

// Text of a string setting: a set variable wins, even when empty, and the
// file is then not looked at.
void ReadString(const boost::json::object& root, const char* env, const char* key, std::string& target) {
  if (const char* value = std::getenv(env)) {
    target = value;
    return;
  }
  json::TakeString(root, key, target);
}

// strtol of a set variable; true when it gives a number above 0 and at
// most max. error is the errno of the conversion, taken before a log line
// can change it; a number beyond max reports ERANGE as one beyond the range
// of long does (cut to the setting's width it would wrap).
bool ParsePositive(const char* text, long max, long& value, int& error) {
  errno = 0;
  value = std::strtol(text, nullptr, 10);
  error = errno;
  if (error == 0 && value > max) error = ERANGE;
  return value > 0 && error != ERANGE;
}

// A file's integer for a 32-bit setting: one outside the 32-bit range would
// wrap when cut, so it is refused and the setting keeps what it had. echo
// also writes the line to standard error, for settings read before the log
// files exist.
bool TakeSetting32(const boost::json::object& root, const char* key, int32_t& target, bool echo = false) {
  int64_t value = 0;
  if (!json::TakeInt64(root, key, value)) return false;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    std::ostringstream line;
    line << "Init ignoring invalid " << key << "=" << value << " (expected a 32-bit integer); keeping default="
         << target;
    KWEL_LOG(LOG_LEVEL_WARNING) << line.str();
    if (echo) std::cerr << line.str() << std::endl;
    return false;
  }
  target = static_cast<int32_t>(value);
  return true;
}

// The directory of the log files, made when it is missing (the process
// mask leaves it 0770). False with the reason when no log file can be
// written there.
bool PrepareLogDirectory(const std::string& log_path, std::string& why) {
  const std::filesystem::path dir = std::filesystem::path(log_path).parent_path();
  if (dir.empty()) return true;  // the working directory
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    why = "cannot create the log directory " + dir.string() + ": " + ec.message();
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    why = "the log directory " + dir.string() + " is not writable: " + std::strerror(errno);
    return false;
  }
  return true;
}

// The keepalive parameters in the string's own form: keyword pairs, or
// query parameters of a URI (keyword pairs after a URI would make it
// unparsable).
std::string AddKeepalives(const std::string& conn) {
  const bool uri = conn.rfind("postgresql://", 0) == 0 || conn.rfind("postgres://", 0) == 0;
  if (!uri) return conn + " keepalives=1 keepalives_idle=60 keepalives_interval=10 keepalives_count=5";
  return conn + (conn.find('?') == std::string::npos ? "?" : "&") +
         "keepalives=1&keepalives_idle=60&keepalives_interval=10&keepalives_count=5";
}

void AddLocation(const std::string& file_name, int32_t length, int32_t history, int32_t level, uint32_t mask) {
  Variant configuration;
  configuration["fileName"] = file_name;
  configuration["fileLength"] = length;
  configuration["fileHistorySize"] = history;
  auto* location = new FileLogLocation(configuration);
  location->SetLevel(level);
  location->SetCategoryMask(mask);
  if (!Logger::AddLogLocation(location)) delete location;
}

}  // namespace

RecordingService::ConsoleSizing RecordingService::BuiltInSizing(uint32_t hw) {
  const int32_t threads = static_cast<int32_t>(hw);
  ConsoleSizing s;
  s.num_recycle_files = 40;
  s.num_req_handlers = 2 * threads;
  s.num_hth_handlers = 2 * threads;
  // One connection for every thread that may hold one at a time: each
  // request handler, each heavy-task handler (the start-up's restore passes
  // run on them) and the housekeeper. The pool opens them only as they are
  // waited for and closes idle ones again.
  s.num_db_connections_max = s.num_req_handlers + s.num_hth_handlers + 1;
  s.num_db_connections_min = 1;
  s.num_db_restore_threads = 2 * threads;
  s.num_grpc_worker_threads = threads;
  s.num_recording_cqs = threads;
  s.max_request_acceptors = 4 * threads;
  s.max_concurrent_streams = 128;
  return s;
}

RecordingService::ConsoleSizing RecordingService::ApplyConsoleTable(Console::Type type, ConsoleSizing s) {
  struct Row {
    int32_t recycle, db_max, db_min, handlers;
  };
  const auto row = [](Console::Type t, Row& out) {
    switch (t) {
      case 4: case 5:
        out = {8, 10, 1, 2};
        return true;
      case 0: case 1: case 2: case 3: case 10: case 11: case 14: case 19:
        out = {40, 10, 1, 4};
        return true;
      case 6: case 7: case 9: case 13: case 20:
        out = {40, 10, 1, 8};
        return true;
      case 15: case 16: case 17: case 18:
        out = {60, 15, 4, 10};
        return true;
      case 8:
        out = {80, 20, 4, 16};
        return true;
      case 12:
        out = {100, 40, 10, 128};
        return true;
      default:
        return false;
    }
  };
  Row r{};
  if (row(type, r)) {
    s.num_recycle_files = r.recycle;
    s.num_db_connections_max = r.db_max;
    s.num_db_connections_min = r.db_min;
    s.num_req_handlers = r.handlers;
  }
  const int32_t h = s.num_req_handlers;
  const int32_t m = s.num_db_connections_max;
  s.num_hth_handlers = h;
  s.num_db_restore_threads = m < 3 ? 1 : std::max(1, std::min(m - 1, h));
  s.num_grpc_worker_threads = s.num_recording_cqs = h > 1 ? h / 2 : 1;
  s.max_request_acceptors = 2 * h;
  s.max_concurrent_streams = std::min(32 * h, 1024);
  return s;
}

namespace {
std::shared_ptr<RecordingService>& Instance() {
  static std::shared_ptr<RecordingService> instance = std::make_shared<RecordingService>();
  return instance;
}
}  // namespace

std::shared_ptr<RecordingService> RecordingService::GetInstance() {
  return Instance();
}

void RecordingService::DropInstance() { Instance().reset(); }

RecordingService::RecordingService() : sizing_(BuiltInSizing(std::thread::hardware_concurrency())) {}

RecordingService::~RecordingService() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingService::~RecordingService";
  Join();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingService::~RecordingService";
  ReleaseServer();
  image_thread_pool_.reset();
  connection_pool_.reset();
  tmpfs_manager_.reset();
  transcoder_config_.reset();
  tmpfs_config_.reset();
}

void RecordingService::ReadNumber(const char* env, const char* key, const char* error_text, const char* label,
                                  int32_t& target) {
  if (const char* value = std::getenv(env)) {
    long parsed = 0;
    int error = 0;
    if (ParsePositive(value, std::numeric_limits<int32_t>::max(), parsed, error)) {
      target = static_cast<int32_t>(parsed);
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Init" << error_text << value << " error=" << error;
    }
  } else {
    TakeSetting32(configuration_, key, target);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Init" << label << target;
}

void RecordingService::ClampToOne(const char* key, int32_t& value) {
  if (value >= 1) return;
  KWEL_LOG(LOG_LEVEL_ERROR) << "Init " << key << "=" << value << " is below 1, using 1";
  value = 1;
}

ErrorCode RecordingService::Init(const std::string& path) {
  // 1-4: the file, strictly parsed, must hold one JSON object.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cout << "Failed to open VDK configuration file: " << path << std::endl;
    return kGeneralError;
  }
  std::ostringstream text;
  text << file.rdbuf();
  boost::json::parse_options options;
  options.max_depth = 32;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  boost::json::error_code ec;
  boost::json::value parsed = boost::json::parse(text.str(), ec, {}, options);
  if (ec) {
    std::cerr << "Failed to parse VDK configuration file: " << ec.message() << std::endl;
    return kGeneralError;
  }
  if (!parsed.is_object()) {
    std::cerr << "VDK configuration file is not a valid JSON object" << std::endl;
    return kGeneralError;
  }
  configuration_ = std::move(parsed.get_object());

  // 5-6: before the log files exist, so their lines reach no file.
  TraceConfig::GetInstance()->init(configuration_);
  FeaturesConfig::GetInstance()->init(configuration_);

  // 7-11.
  ReadString(configuration_, "KWEL_VDK_LOG_PATH", "log_path", log_path_);
  ReadString(configuration_, "KWEL_VDK_LOG_LEVEL", "log_level", log_level_);
  TakeSetting32(configuration_, "log_size", log_size_, true);
  TakeSetting32(configuration_, "log_count", log_count_, true);
  ReadString(configuration_, "KWEL_VDK_JSON_DB_PATH", "json_db_path", json_db_path_);
  KWEL_LOG(LOG_LEVEL_INFO) << "Init JSON DB path=" << json_db_path_;

  // 12: a console root directory from the environment takes the log files.
  std::string base = "vdk";
  if (!log_path_.empty()) {
    const size_t slash = log_path_.rfind('/');
    base = slash == std::string::npos ? log_path_ : log_path_.substr(slash + 1);
  }
  const std::string root = GetRootDirectoryFromEnv();
  if (!root.empty()) {
    log_path_ = root + "/logs/" + base;
    std::cout << "Root directory [" << root << "] for the log file path [" << log_path_ << "]" << std::endl;
  } else {
    std::cout << "Root directory not set. Using default log file path [" << log_path_ << "]" << std::endl;
  }
  std::cout << "Init log with path [" << log_path_ << "]" << std::endl;

  // 13-17.
  InitLog(log_path_, log_level_, log_size_, log_count_);
  DebugConfig::GetInstance()->init(configuration_);
  FileManagerConfig::GetInstance()->Init(configuration_);
  KWEL_LOG(LOG_LEVEL_INFO) << "Init Version file=" << Console::GetVersionFilePath();
  ConsoleDefaultSettings();
  kwel::mediaformats::TzrIoAppend::Options append = kwel::mediaformats::TzrIoAppend::GetOptions();
  append.buffered = true;
  append.flush = kwel::mediaformats::TzrIoAppend::NoFlush;
  kwel::mediaformats::TzrIoAppend::SetOptions(append);
  KWEL_LOG(LOG_LEVEL_INFO) << "Init TzrIoAppend buffered=true flush=NoFlush";

  // 18-19.
  ReadString(configuration_, "KWEL_VDK_SERVER_ADDRESS", "grpc_address", grpc_address_);
  KWEL_LOG(LOG_LEVEL_INFO) << "Init Server address=" << grpc_address_;
  ReadString(configuration_, "KWEL_VDK_DB_CONN", "db_connect_string", db_connect_string_);
  if (db_connect_string_.find("keepalives") == std::string::npos) {
    db_connect_string_ = AddKeepalives(db_connect_string_);
  }
  db_connect_string_ = qv::AddConnectTimeout(db_connect_string_);
  KWEL_LOG(LOG_LEVEL_INFO) << "Init DB connection string=" << qv::MaskConnectionString(db_connect_string_);

  // 20: the variable first, then the file's value in any case.
  if (const char* value = std::getenv("KWEL_VDK_FILE_SIZE")) {
    long size = 0;
    int error = 0;
    if (ParsePositive(value, std::numeric_limits<long>::max(), size, error)) {
      tzr_file_size_ = static_cast<uint64_t>(size);
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Init Error overriding defaultTzrFileSize, env_p=" << value << " error=" << error;
    }
  }
  // A size of 0 cannot hold a container; the size that stood is kept.
  if (uint64_t size = 0; json::TakeNonNegative(configuration_, "tzr_file_size", size)) {
    if (size == 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "Init ignoring invalid tzr_file_size=0 (expected an integer above 0); "
                                  << "keeping default=" << tzr_file_size_;
    } else {
      tzr_file_size_ = size;
    }
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Init TZR file size=" << tzr_file_size_;

  // 21.
  if (const char* value = std::getenv("KWEL_VDK_FREEZE_TIME_AT")) {
    long at = 0;
    int error = 0;
    // The instant in nanoseconds must fit 64 bits.
    if (ParsePositive(value, std::numeric_limits<int64_t>::max() / 1000000, at, error)) {
      SetTime(static_cast<int64_t>(at) * 1000000, true);
      KWEL_LOG(LOG_LEVEL_INFO) << "Init Time frozen at " << at;
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Init Error freezing time, env_p=" << value << "error=" << error;
    }
  }

  // 22-25.
  ReadString(configuration_, "KWEL_VDK_TRANSCODER_URI", "transcoder_uri", transcoder_uri_);
  KWEL_LOG(LOG_LEVEL_INFO) << "Init Transcoder uri=" << transcoder_uri_;
  int32_t pool_size = kDefaultImagePoolSize;
  TakeSetting32(configuration_, "image_processing_thread_pool_size", pool_size);
  if (pool_size < 0) {
    // 0 keeps its meaning (the hardware threads); a negative count would
    // turn into a huge unsigned pool limit.
    KWEL_LOG(LOG_LEVEL_ERROR) << "Init image_processing_thread_pool_size=" << pool_size << " is below 0, using "
                              << kDefaultImagePoolSize;
    pool_size = kDefaultImagePoolSize;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Init Thread pool size=" << pool_size;
  image_thread_pool_ = std::make_shared<qv::ScalableThreadPool>(static_cast<size_t>(pool_size));
  tmpfs_config_ = std::make_shared<TmpfsConfig>();
  tmpfs_config_->Init(configuration_);
  transcoder_config_ = std::make_shared<TranscoderConfig>();
  transcoder_config_->init(configuration_);

  // 26-34.
  ReadNumber("KWEL_VDK_NUM_RECYCLE_FILES", "num_recycle_files", " Error overriding recycle files, env_p=",
             " Num recycle files=", sizing_.num_recycle_files);
  ReadNumber("KWEL_VDK_NUM_REQ_HANDLERS", "num_req_handlers", " Error overriding req handler pool size, env_p=",
             " Num req handlers=", sizing_.num_req_handlers);
  ReadNumber("KWEL_VDK_NUM_HTH_HANDLERS", "num_hth_handlers", " Error overriding hth handler pool size, env_p=",
             " Num hth handlers=", sizing_.num_hth_handlers);
  ReadNumber("KWEL_VDK_NUM_DB_RESTORE_THREADS", "num_db_restore_threads",
             " Error overriding number of db restore threads, env_p=", " Num db restore threads=",
             sizing_.num_db_restore_threads);
  if (sizing_.num_hth_handlers < sizing_.num_db_restore_threads) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Init Num db restore threads=" << sizing_.num_db_restore_threads
                                << " is greater than num hth handlers=" << sizing_.num_hth_handlers;
  }
  ReadNumber("KWEL_VDK_NUM_DB_CONNECTIONS_MAX", "num_db_connections_max",
             " Error overriding db connection pool size, env_p=", " Num db connections max=",
             sizing_.num_db_connections_max);
  ReadNumber("KWEL_VDK_NUM_DB_CONNECTIONS_MIN", "num_db_connections_min",
             " Error overriding db connection pool size, env_p=", " Num db connections min=",
             sizing_.num_db_connections_min);
  if (const char* value = std::getenv("KWEL_VDK_END_TS_UPDATE_INTERVAL")) {
    long interval = 0;
    int error = 0;
    if (ParsePositive(value, std::numeric_limits<int32_t>::max(), interval, error)) {
      end_ts_update_interval_ = static_cast<int32_t>(interval);
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Init Error overriding end_ts update interval, env_p=" << value
                                << " error=" << error;
    }
  } else {
    uint64_t interval = 0;
    if (json::TakeNonNegative(configuration_, "end_ts_update_interval", interval)) {
      if (interval > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        KWEL_LOG(LOG_LEVEL_WARNING) << "Init ignoring invalid end_ts_update_interval=" << interval
                                    << " (expected a 32-bit integer); keeping default=" << end_ts_update_interval_;
      } else {
        end_ts_update_interval_ = static_cast<int32_t>(interval);
      }
    }
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Init End ts update interval=" << end_ts_update_interval_;
  ReadNumber("KWEL_VDK_NUM_GRPC_WORKER_THREADS", "num_grpc_worker_threads",
             " Error overriding grpc worker threads, env_p=", " Num grpc worker threads=",
             sizing_.num_grpc_worker_threads);
  ReadNumber("KWEL_VDK_MIN_GAP_TO_REPORT", "min_gap_to_report", " Error overriding min_gap_to_report_, env_p=",
             " min_gap_to_report=", min_gap_to_report_);

  // 35: older products report gaps late; keep their reports coarse.
  const std::string version = Console::GetProductVersion();
  const std::string v_text = std::to_string(6) + "." + std::to_string(2) + "." + std::to_string(85);
  if (Console::IsVersionLessThan(version, 6, 2, 85)) {
    if (min_gap_to_report_ <= kOldProductMinGapToReport - 1) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "Init Orvia Vantor version " << version << " is less than " << v_text
                                  << ", adjusting min_gap_to_report from " << min_gap_to_report_ << " to "
                                  << kOldProductMinGapToReport;
      min_gap_to_report_ = kOldProductMinGapToReport;
    } else {
      KWEL_LOG(LOG_LEVEL_INFO) << "Init Orvia Vantor version " << version << " is less than " << v_text
                               << ", but min_gap_to_report (" << min_gap_to_report_ << ") is already >= "
                               << kOldProductMinGapToReport;
    }
  } else if (!version.empty()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "Init Orvia Vantor version " << version << " is >= " << v_text
                             << ", no adjustment needed for min_gap_to_report";
  }

  // 36-37.
  ReadNumber("KWEL_VDK_MAX_REQUEST_ACCEPTORS", "max_request_acceptors",
             " Error overriding max request acceptors, env_p=", " Max request acceptors=",
             sizing_.max_request_acceptors);
  ReadNumber("KWEL_VDK_NUM_RECORDING_CQS", "num_recording_cqs", " Error overriding num recording cqs, env_p=",
             " Num recording cqs=", sizing_.num_recording_cqs);

  // Counts of threads, queues and acceptors below 1 would start a service
  // that can never take work.
  ClampToOne("num_req_handlers", sizing_.num_req_handlers);
  ClampToOne("num_hth_handlers", sizing_.num_hth_handlers);
  ClampToOne("num_db_restore_threads", sizing_.num_db_restore_threads);
  ClampToOne("num_grpc_worker_threads", sizing_.num_grpc_worker_threads);
  ClampToOne("num_recording_cqs", sizing_.num_recording_cqs);
  ClampToOne("max_request_acceptors", sizing_.max_request_acceptors);

  // What all stream subscribers together may hold for their clients.
  if (int32_t budget = subscriber_queue_budget_; TakeSetting32(configuration_, "subscriber_queue_budget", budget)) {
    if (budget <= 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "Init ignoring invalid subscriber_queue_budget=" << budget
                                  << " (expected an integer above 0); keeping default=" << subscriber_queue_budget_;
    } else {
      subscriber_queue_budget_ = budget;
    }
  }
  SubscriberBudget::Process().SetLimit(static_cast<size_t>(subscriber_queue_budget_));
  KWEL_LOG(LOG_LEVEL_INFO) << "Init Subscriber queue budget=" << subscriber_queue_budget_;
  return kOk;
}

void RecordingService::ApplyVersionFileOverride() {
  // Set even when empty, as the other text variables are.
  if (const char* path = std::getenv("KWEL_VDK_VERSION_FILE")) Console::SetVersionFilePath(path);
}

void RecordingService::ConsoleDefaultSettings() {
  const Console::Type type = Console::GetConsoleType();
  const std::string name = Console::TypeToString(type);
  KWEL_LOG(LOG_LEVEL_INFO) << "Console type=" << name << " " << static_cast<int32_t>(type);
  sizing_ = ApplyConsoleTable(type, sizing_);
  KWEL_LOG(LOG_LEVEL_INFO) << "Console type=" << name << " (" << static_cast<int32_t>(type) << ")"
                           << " num_recycle_files=" << sizing_.num_recycle_files
                           << " num_db_connections_max=" << sizing_.num_db_connections_max
                           << " num_db_connections_min=" << sizing_.num_db_connections_min
                           << " num_handlers=" << sizing_.num_req_handlers
                           << " num_grpc_worker_threads=" << sizing_.num_grpc_worker_threads
                           << " max_request_acceptors=" << sizing_.max_request_acceptors
                           << " num_recording_cqs=" << sizing_.num_recording_cqs
                           << " max_concurrent_streams=" << sizing_.max_concurrent_streams;
}

int32_t RecordingService::InitLog(const std::string& log_path, const std::string& log_level, int32_t log_size,
                                  int32_t log_count) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingService::InitLog ";
  Logger::Init();

  int32_t level = LOG_LEVEL_DEBUG;
  if (!log_level.empty()) {
    try {
      level = std::stoi(log_level);
    } catch (const std::exception& e) {
      level = LOG_LEVEL_INFO;
      std::ostringstream line;
      line << "RecordingService::InitLog invalid log_levels=" << log_level << ", defaulting to " << LOG_LEVEL_INFO
           << ": " << e.what();
      KWEL_LOG(LOG_LEVEL_WARNING) << line.str();
      // The log sink is not installed yet: the operator sees it here only.
      std::cerr << line.str() << std::endl;
    }
  }
  // Without a directory every line would be dropped without a word.
  if (std::string why; !PrepareLogDirectory(log_path, why)) {
    std::cerr << "Logging is off: " << why << std::endl;
  }
  AddLocation(log_path, log_size, log_count, level, 0);
  AddLocation(log_path + ".start", 1000000, log_count, LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP);
  AddLocation(log_path + ".fs", 5000000, 10, LOG_LEVEL_INFO, LOG_CATEGORY_FS);
  AddLocation(log_path + ".err", 5000000, 10, LOG_LEVEL_WARNING, 0);

  // A sink registered earlier in the process (a test's capture) stays.
  kwel::abstraction::SetLogCallback(&ForwardToLogger);

  const int32_t crash = InstallCrashHandler(log_path, GetBuildBanner());
  if (crash != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "RecordingService::InitLog Failed to install crash handler err=" << crash;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingService::InitLog ";
  return 0;
}

void RecordingService::Start() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingService::Start";
  thread_ = std::thread([this] { Run(); });
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingService::Start";
}

// Order: runtime objects, dispatcher with its threads, then the server; the
// server is shut down by ShutDown and only then is the dispatcher stopped,
// so no RPC reaches a dispatcher that is going away.
ErrorCode RecordingService::Run() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingService::" << "Run" << " ";
  setThreadName("vdk_gs");
  if (!IsLocalAddress(grpc_address_)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "RecordingService::Run WARNING! Server address " << grpc_address_
                                << " is not a loopback or Unix socket address";
  }
  tmpfs_manager_ = std::make_shared<TmpfsManager>(tmpfs_config_);
  qv::ConnectionPool::Config pool;
  pool.min_size = static_cast<uint64_t>(sizing_.num_db_connections_min);
  pool.max_size = static_cast<uint64_t>(sizing_.num_db_connections_max);
  pool.target_pool_size = static_cast<double>(sizing_.num_db_connections_min);
  pool.target_wait_time = 50;
  pool.grow_wait_time = 200;
  pool.max_wait_time = 1000;
  pool.optimize_interval = 10000;
  pool.scale_down_factor = 0.95;
  connection_pool_ = std::make_shared<qv::ConnectionPool>(db_connect_string_, pool, nullptr);
  // An unreachable database does not stop the start: the housekeeper's
  // start-up waits for it.
  connection_pool_->Connect();
  CameraMacMap::GetInstance();
  RequestDispatcher::Create();
  RequestDispatcher* dispatcher = RequestDispatcher::GetInstance();
  dispatcher->Start();

  auto recording_api = std::make_unique<rec::RecordingAPI::AsyncService>();
  auto test_service = std::make_unique<TestServiceImpl>(dispatcher);
  auto streaming_api = std::make_unique<str::StreamingAPI::AsyncService>();
  grpc::ServerBuilder builder;
  builder.AddListeningPort(grpc_address_, grpc::InsecureServerCredentials());
  builder.RegisterService(recording_api.get());
  builder.RegisterService(test_service.get());
  builder.RegisterService(streaming_api.get());
  qv::AsyncServiceImpl::CompletionQueues recording_queues;
  for (int32_t i = 0; i < sizing_.num_recording_cqs; ++i) recording_queues.push_back(builder.AddCompletionQueue());
  qv::AsyncServiceImpl::CompletionQueues streaming_queues;
  streaming_queues.push_back(builder.AddCompletionQueue());
  builder.AddChannelArgument("grpc.max_concurrent_streams", sizing_.max_concurrent_streams);
  // By gRPC's default a second recorder would bind the same port silently
  // and take half of the calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

  std::unique_lock<std::mutex> lock(mutex_);
  server_ = builder.BuildAndStart();
  if (!server_) {
    server_start_finished_ = true;
    server_failed_ = true;
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# RecordingService::" << "Run" << " Failed to start server";
    cv_.notify_all();
    lock.unlock();
    // Nothing is served: the dispatcher stops as after the server's wait,
    // and main is woken to end the process with 1.
    StopDispatcher(dispatcher);
    const char byte = 0;
    if (g_shutdown_pipe[1] >= 0 && ::write(g_shutdown_pipe[1], &byte, 1) < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "RecordingService::Run could not wake main: " << std::strerror(errno);
    }
    // The queues were never served; gRPC wants them shut down and drained
    // before they go.
    for (auto* queues : {&recording_queues, &streaming_queues}) {
      for (auto& queue : *queues) {
        queue->Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (queue->Next(&tag, &ok)) {
        }
      }
      queues->clear();
    }
    recording_api_ = std::move(recording_api);
    test_service_ = std::move(test_service);
    streaming_api_ = std::move(streaming_api);
    return kGeneralError;
  }
  recording_service_impl_ = std::make_shared<RecordingServiceImpl>(
      recording_api.get(), std::move(recording_queues), sizing_.num_grpc_worker_threads, sizing_.max_request_acceptors);
  streaming_service_impl_ = std::make_shared<StreamingServiceImpl>(streaming_api.get(), std::move(streaming_queues));
  recording_api_ = std::move(recording_api);
  test_service_ = std::move(test_service);
  streaming_api_ = std::move(streaming_api);
  server_start_finished_ = true;
  grpc::Server* server = server_.get();
  lock.unlock();
  cv_.notify_one();

  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::" << "Run" << " " << grpc_address_ << " ";
  KWEL_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP)
      << "RecordingService::" << "Run" << " " << "Recording service started." << grpc_address_;
  server->Wait();
  {
    // The calls ShutDown releases after the server's end may still use the
    // dispatcher.
    std::unique_lock<std::mutex> stopping(mutex_);
    cv_.wait(stopping, [this] { return services_shut_down_; });
  }
  StopDispatcher(dispatcher);
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingService::" << "Run" << " ";
  return kOk;
}

void RecordingService::StopDispatcher(RequestDispatcher* dispatcher) {
  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::" << "Run" << " Server shut down, stopping dispatcher";
  dispatcher->Stop();
  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::" << "Run" << " Dispatcher stopped, joining dispatcher threads";
  dispatcher->Join();
  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::" << "Run" << " Destroying dispatcher";
  RequestDispatcher::Destroy();
}

void RecordingService::ShutDown() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Never race with the server build on "vdk_gs".
  cv_.wait(lock, [this] { return server_start_finished_; });
  lock.unlock();
  // The calls in flight get kStopDeadline to be answered (saved recordings,
  // deletions, snapshots) while the server still serves; chunks are refused
  // UNAVAILABLE meanwhile. What is left is then cancelled, the chunks
  // already taken are answered, and the server shuts down with a short
  // deadline of its own: a call that arrives while it shuts down is
  // cancelled by gRPC itself, so that phase is kept short. (The monotonic
  // clock for the waits: a frozen or stepped service clock must not hold
  // the stop.)
  if (recording_service_impl_) recording_service_impl_->BeginStop();
  // Logged once chunks are refused: a chunk sent after this line meets the
  // stop, never an open queue.
  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::ShutDown Answering calls in flight...";
  if (recording_service_impl_) {
    if (streaming_service_impl_) streaming_service_impl_->CancelActiveCalls();
    recording_service_impl_->WaitForAnswers(std::chrono::steady_clock::now() + kStopDeadline);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::ShutDown Cancelling active calls...";
  if (recording_service_impl_) recording_service_impl_->CancelActiveCalls();
  if (streaming_service_impl_) streaming_service_impl_->CancelActiveCalls();
  if (recording_service_impl_) {
    recording_service_impl_->WaitForAnswers(std::chrono::steady_clock::now() + kLastAnswersDeadline, true);
  }
  if (server_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::ShutDown Shutting down server...";
    server_->Shutdown(std::chrono::system_clock::now() + kLastAnswersDeadline);
    KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::ShutDown Stop receiving new requests...";
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::ShutDown Shutting down completion queue in recording service...";
  if (recording_service_impl_) recording_service_impl_->Shutdown();
  KWEL_LOG(LOG_LEVEL_INFO) << "RecordingService::ShutDown Shutting down completion queue in streaming service...";
  if (streaming_service_impl_) streaming_service_impl_->Shutdown();
  lock.lock();
  services_shut_down_ = true;
  lock.unlock();
  cv_.notify_all();
}

void RecordingService::Join() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingService::Join";
  if (thread_.joinable()) thread_.join();
  ReleaseServer();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingService::Join";
}

// gRPC must not run in static destruction: the server goes first, then the
// services that own the completion queues, then the generated services the
// server referred to.
void RecordingService::ReleaseServer() {
  if (thread_.joinable()) return;  // "vdk_gs" still uses them
  server_.reset();
  streaming_service_impl_.reset();
  recording_service_impl_.reset();
  streaming_api_.reset();
  test_service_.reset();
  recording_api_.reset();
}

void RecordingService::SetRuntimeObjects(std::shared_ptr<TmpfsManager> tmpfs_manager,
                                         std::shared_ptr<qv::ConnectionPool> connection_pool) {
  tmpfs_manager_ = std::move(tmpfs_manager);
  connection_pool_ = std::move(connection_pool);
}

}  // namespace qv::vdk
