/*
 * Runs RecordingService::Init on small JSON files and checks the resulting settings together with
 * the lines it logs or prints. The fixture clears the environment variables, sets a scripted
 * product version and captures the log, so that a result depends on the case and not on the
 * machine. Most tests are tables: each case sets its variables, empties the captured log, calls
 * Init on a fresh service, checks, and then frees the logger for the next one. Logger, clock,
 * command runner and environment belong to the process, so whatever a case changes has to be put
 * back. The last two tests need no fixture and check the sizing functions directly.
 */
#include "vdk/recordingservice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/console.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/teststorage.h"
#include "support/vdktestsupport.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"

namespace qv::vdk {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using Sizing = RecordingService::ConsoleSizing;

// Every variable Init reads, unset unless a case sets it.
const std::vector<std::string> kVariables = {
    "QV_EXTERNAL_DIR", "QV_INTERNAL_DIR", "KWEL_VDK_LOG_LEVEL", "KWEL_VDK_JSON_DB_PATH", "KWEL_VDK_SERVER_ADDRESS",
    "KWEL_VDK_DB_CONN", "KWEL_VDK_FILE_SIZE", "KWEL_VDK_FREEZE_TIME_AT", "KWEL_VDK_TRANSCODER_URI",
    "KWEL_VDK_NUM_RECYCLE_FILES", "KWEL_VDK_NUM_REQ_HANDLERS", "KWEL_VDK_NUM_HTH_HANDLERS",
    "KWEL_VDK_NUM_DB_RESTORE_THREADS", "KWEL_VDK_NUM_DB_CONNECTIONS_MAX", "KWEL_VDK_NUM_DB_CONNECTIONS_MIN",
    "KWEL_VDK_END_TS_UPDATE_INTERVAL", "KWEL_VDK_NUM_GRPC_WORKER_THREADS", "KWEL_VDK_MIN_GAP_TO_REPORT",
    "KWEL_VDK_MAX_REQUEST_ACCEPTORS", "KWEL_VDK_NUM_RECORDING_CQS", "KWEL_VDK_TMPFS_PATH"};

// Init in this process: the log capture is the sink (InitLog's own
// registration is refused), the log files go to a scratch directory and
// are closed again after each test.
class RecordingServiceTest : public ::testing::Test {
 protected:
  // The capture is installed before any Init, and the level is set to debug so that the Init lines
  // reach it. Variables inherited from the shell are unset, since a single one could override the
  // values under test.
  void SetUp() override {
    test::InstallLogCapture();
    kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
    test::ClearCapturedLines();
    for (const auto& name : kVariables) env.Set(name, std::nullopt);
    env.Set("KWEL_VDK_LOG_PATH", dir.File("vdk"));
    // The lowest version that leaves min_gap_to_report alone. With an older one, the tests that
    // expect the default of 20000 would see 300000.
    SetVersion("6.2.85");
  }
  // Undoes what a test may leave in the process: open log files, a frozen clock and the scripted
  // command runner.
  void TearDown() override {
    Logger::Free(true);
    SetTime(0, false);
    Console::SetCommandRunner(nullptr);
  }

  static void SetVersion(const std::string& version) {
    // Answers every command with the version, whatever was asked. The string is captured by value
    // because the runner is called long after this function has returned.
    Console::SetCommandRunner([version](const std::string&) { return version; });
  }

  // Writes the text to vdk.json, replacing the previous case's file, and runs Init on a new
  // service object instead of the singleton. The result is checked with EXPECT, so the caller gets
  // the service even when Init fails as intended.
  std::shared_ptr<RecordingService> InitWith(const std::string& json, ErrorCode expected = kOk) {
    const std::string path = dir.File("vdk.json");
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before Init reads it.
    std::ofstream(path) << json;
    auto service = std::make_shared<RecordingService>();
    EXPECT_EQ(service->Init(path), expected) << json;
    return service;
  }

  // Computes the sizes for the console type and thread count of the machine that runs the test.
  // Expected values taken from here hold on any hardware, where fixed numbers would not.
  static Sizing ConsoleSizingHere() {
    return RecordingService::ApplyConsoleTable(Console::GetConsoleType(),
                                               RecordingService::BuiltInSizing(std::thread::hardware_concurrency()));
  }
  // Callers pass fragments such as "is >= 6.2.85", so a needle need not be the whole line. Earlier
  // lines count too, which is why the cases clear the capture first.
  static bool Logged(const std::string& needle) { return test::CountCapturedLines(needle) > 0; }

  kwel::testsupport::TempDir dir;
  vdktest::ScopedEnv env;
};

// With an empty object and no variables set, each setting must come from the built-in values or
// the console table.
TEST_F(RecordingServiceTest, EmptyObjectGivesBuiltInAndConsoleDefaults) {
  auto s = InitWith("{}");
  const Sizing c = ConsoleSizingHere();
  EXPECT_EQ(s->GetGrpcAddress(), "127.0.0.1:7700");
  EXPECT_EQ(s->GetJsonDbPath(), "/etc/orvia-vantor/jsonDb");
  // 1 GiB, that is 1024 * 1024 * 1024 bytes.
  EXPECT_EQ(s->GetTzrFileSize(), 1073741824u);
  EXPECT_EQ(s->GetTranscoderUri(), "unix:///var/run/qdm/qdm");
  EXPECT_EQ(s->GetLogLevel(), "");
  EXPECT_EQ(s->GetLogSize(), 15000000);
  EXPECT_EQ(s->GetLogCount(), 10);
  EXPECT_EQ(s->GetEndTsUpdateInterval(), 30);
  EXPECT_EQ(s->GetMinGapToReport(), 20000);
  EXPECT_EQ(s->GetNumReqHandlers(), c.num_req_handlers);
  EXPECT_EQ(s->GetNumHthHandlers(), c.num_hth_handlers);
  EXPECT_EQ(s->GetNumDbRestoreThreads(), c.num_db_restore_threads);
  EXPECT_EQ(s->GetNumGrpcWorkerThreads(), c.num_grpc_worker_threads);
  EXPECT_EQ(s->GetNumRecordingCqs(), c.num_recording_cqs);
  EXPECT_EQ(s->GetMaxRequestAcceptors(), c.max_request_acceptors);
  EXPECT_EQ(s->GetMaxConcurrentStreams(), c.max_concurrent_streams);
  EXPECT_EQ(s->GetNumRecycleFiles(), c.num_recycle_files);
  // The expected text includes the keepalive settings and the connect time-out; the cases in the
  // next test show when these are added to a configured string.
  EXPECT_EQ(s->GetDbConnectString(),
            "dbname=orvia-vantor user=postgres hostaddr=127.0.0.1 port=5433 application_name=vdk keepalives=1 "
            "keepalives_idle=60 keepalives_interval=10 keepalives_count=5 connect_timeout=5");
  ASSERT_NE(s->GetImageThreadPool(), nullptr);
  ASSERT_NE(s->GetTmpfsConfig(), nullptr);
  EXPECT_EQ(s->GetTmpfsConfig()->path, "/var/opt/qv/tmp");
  ASSERT_NE(s->GetTranscoderConfig(), nullptr);
  // Init makes the configuration objects and the image pool, but not these two. They stay null
  // until SetRuntimeObjects hands them over.
  EXPECT_EQ(s->GetTmpfsManager(), nullptr);
  EXPECT_EQ(s->GetConnectionPool(), nullptr);
  EXPECT_TRUE(Logged("Init TzrIoAppend buffered=true flush=NoFlush"));
  EXPECT_TRUE(Logged("Console type=" + Console::TypeToString(Console::GetConsoleType()) + " ("));
}

// Precedence: default < console < file < environment.
TEST_F(RecordingServiceTest, PrecedenceOfTheSources) {
  struct Case {
    const char* name;
    std::string json;
    Env vars;
    std::function<void(const RecordingService&)> check;
    std::vector<std::string> logged;
  };
  const Sizing c = ConsoleSizingHere();
  // The container size goes the other way round from the other settings: its variable is applied
  // first and the file's value replaces it, so 2048 from the environment and 4096 from the file
  // give 4096. With -1 in the file the 2048 stays.
  const std::vector<Case> cases = {
      {"zero handler override keeps the console value over the file's",
       R"({"num_req_handlers": 99})", {{"KWEL_VDK_NUM_REQ_HANDLERS", "0"}},
       [&](const RecordingService& s) { EXPECT_EQ(s.GetNumReqHandlers(), c.num_req_handlers); },
       {"Init Error overriding req handler pool size, env_p=0 error=0"}},
      {"negative and text overrides are refused too", R"({"num_hth_handlers": 3, "num_recycle_files": 3})",
       {{"KWEL_VDK_NUM_HTH_HANDLERS", "-4"}, {"KWEL_VDK_NUM_RECYCLE_FILES", "many"}},
       [&](const RecordingService& s) {
         // A variable that is set but refused does not fall back to the file. The file's 3 would
         // be valid for both settings, yet the console value is used.
         EXPECT_EQ(s.GetNumHthHandlers(), c.num_hth_handlers);
         EXPECT_EQ(s.GetNumRecycleFiles(), c.num_recycle_files);
       },
       {"Init Error overriding hth handler pool size, env_p=-4 error=",
        "Init Error overriding recycle files, env_p=many error="}},
      {"environment beats the file", R"({"num_req_handlers": 99, "num_db_connections_max": 3})",
       {{"KWEL_VDK_NUM_REQ_HANDLERS", "5"}},
       [&](const RecordingService& s) {
         // 5 from the variable replaces the file's 99. The connection maximum has no variable here
         // and keeps the file's 3.
         EXPECT_EQ(s.GetNumReqHandlers(), 5);
         EXPECT_EQ(s.GetNumDbConnectionsMax(), 3);
       },
       {"Init Num req handlers=5", "Init Num db connections max=3"}},
      {"the file's handler count leaves the derived sizes alone", R"({"num_req_handlers": 40})", {},
       [&](const RecordingService& s) {
         // The console table derives the other pools from its own handler count before the file is
         // applied, so 40 handlers do not enlarge them.
         EXPECT_EQ(s.GetNumReqHandlers(), 40);
         EXPECT_EQ(s.GetNumHthHandlers(), c.num_hth_handlers);
         EXPECT_EQ(s.GetNumGrpcWorkerThreads(), c.num_grpc_worker_threads);
         EXPECT_EQ(s.GetMaxConcurrentStreams(), c.max_concurrent_streams);
       },
       {}},
      {"an empty address variable empties the address", R"({"grpc_address": "0.0.0.0:7701"})",
       {{"KWEL_VDK_SERVER_ADDRESS", ""}}, [](const RecordingService& s) { EXPECT_EQ(s.GetGrpcAddress(), ""); },
       {"Init Server address="}},
      {"string settings from the file", R"({"grpc_address": "0.0.0.0:7701", "json_db_path": "/j",
          "transcoder_uri": "tcp://127.0.0.1:9", "log_size": 1000, "log_count": 3, "unknown": 1})",
       {},
       [](const RecordingService& s) {
         // The file also holds the key "unknown", which must not make Init fail.
         EXPECT_EQ(s.GetGrpcAddress(), "0.0.0.0:7701");
         EXPECT_EQ(s.GetJsonDbPath(), "/j");
         EXPECT_EQ(s.GetTranscoderUri(), "tcp://127.0.0.1:9");
         EXPECT_EQ(s.GetLogSize(), 1000);
         EXPECT_EQ(s.GetLogCount(), 3);
       },
       {"Init JSON DB path=/j", "Init Transcoder uri=tcp://127.0.0.1:9"}},
      {"string variables beat the file", R"({"json_db_path": "/j", "transcoder_uri": "x"})",
       {{"KWEL_VDK_JSON_DB_PATH", "/e"}, {"KWEL_VDK_TRANSCODER_URI", "unix:///tmp/q"}},
       [](const RecordingService& s) {
         EXPECT_EQ(s.GetJsonDbPath(), "/e");
         EXPECT_EQ(s.GetTranscoderUri(), "unix:///tmp/q");
       },
       {}},
      {"a numeric log level is ignored", R"({"log_level": 3})", {},
       [](const RecordingService& s) { EXPECT_EQ(s.GetLogLevel(), ""); }, {}},
      {"a text log level is taken", R"({"log_level": "3"})", {},
       [](const RecordingService& s) { EXPECT_EQ(s.GetLogLevel(), "3"); }, {}},
      {"a numeric setting given as text is ignored", R"({"num_req_handlers": "5", "min_gap_to_report": 1.5})", {},
       [&](const RecordingService& s) {
         // Neither the text "5" nor the fraction 1.5 is converted or rounded; both settings keep
         // the value they had.
         EXPECT_EQ(s.GetNumReqHandlers(), c.num_req_handlers);
         EXPECT_EQ(s.GetMinGapToReport(), 20000);
       },
       {}},
      {"keepalives are appended with one connect time-out", R"({"db_connect_string": "dbname=x host=/run/pg"})", {},
       [](const RecordingService& s) {
         // The two additions are independent: keepalives are added only if the string names none,
         // the connect time-out only if it has none. So "dbname=x keepalives_idle=30" gains just
         // the time-out, and a string with both stays as it is.
         EXPECT_EQ(s.GetDbConnectString(),
                   "dbname=x host=/run/pg keepalives=1 keepalives_idle=60 keepalives_interval=10 keepalives_count=5 "
                   "connect_timeout=5");
       },
       {}},
      {"a string with keepalives gets none appended", R"({"db_connect_string": "dbname=x keepalives_idle=30"})", {},
       [](const RecordingService& s) { EXPECT_EQ(s.GetDbConnectString(), "dbname=x keepalives_idle=30 connect_timeout=5"); },
       {}},
      {"an existing connect time-out stays alone", R"({"db_connect_string": "connect_timeout=9 keepalives=0"})",
       {}, [](const RecordingService& s) { EXPECT_EQ(s.GetDbConnectString(), "connect_timeout=9 keepalives=0"); },
       {}},
      {"a URI takes the keepalives as query parameters", "{}", {{"KWEL_VDK_DB_CONN", "postgresql://u@h:5/db"}},
       [](const RecordingService& s) {
         // In the URI form the settings have to be query parameters: the first follows a question
         // mark, the others an ampersand. Appended with spaces, as in the key=value form, they
         // would spoil the URI.
         EXPECT_EQ(s.GetDbConnectString(),
                   "postgresql://u@h:5/db?keepalives=1&keepalives_idle=60&keepalives_interval=10&keepalives_count=5"
                   "&connect_timeout=5");
       },
       {}},
      {"the file size variable applies before the file's value", R"({"tzr_file_size": 4096})",
       {{"KWEL_VDK_FILE_SIZE", "2048"}}, [](const RecordingService& s) { EXPECT_EQ(s.GetTzrFileSize(), 4096u); },
       {"Init TZR file size=4096"}},
      {"the file size variable alone", R"({"tzr_file_size": -1})", {{"KWEL_VDK_FILE_SIZE", "2048"}},
       [](const RecordingService& s) { EXPECT_EQ(s.GetTzrFileSize(), 2048u); }, {}},
      {"a bad file size variable keeps the default", "{}", {{"KWEL_VDK_FILE_SIZE", "big"}},
       [](const RecordingService& s) { EXPECT_EQ(s.GetTzrFileSize(), 1073741824u); },
       {"Init Error overriding defaultTzrFileSize, env_p=big error="}},
      {"end-timestamp interval from the file", R"({"end_ts_update_interval": 45})", {},
       [](const RecordingService& s) { EXPECT_EQ(s.GetEndTsUpdateInterval(), 45); }, {"Init End ts update interval=45"}},
      {"end-timestamp interval variable wins", R"({"end_ts_update_interval": 45})",
       {{"KWEL_VDK_END_TS_UPDATE_INTERVAL", "10"}},
       [](const RecordingService& s) { EXPECT_EQ(s.GetEndTsUpdateInterval(), 10); }, {}},
      {"the tmpfs path variable wins over the section", R"({"tmpfs": {"path": "/a", "upperLimitPercent": 70}})",
       {{"KWEL_VDK_TMPFS_PATH", "/dev/shm/t"}},
       [](const RecordingService& s) {
         // The variable replaces only the path; the limit of 70 from the same section stays in
         // force.
         EXPECT_EQ(s.GetTmpfsConfig()->path, "/dev/shm/t");
         EXPECT_EQ(s.GetTmpfsConfig()->upper_limit, 70);
       },
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Applied on top of the fixture's cleared environment and withdrawn at the end of the
    // iteration, so no variable leaks into the next case.
    vdktest::ScopedEnv vars(k.vars);
    test::ClearCapturedLines();
    auto s = InitWith(k.json);
    k.check(*s);
    for (const auto& line : k.logged) EXPECT_TRUE(Logged(line)) << line;
    // Frees the logger so that the next Init sets up logging anew, then restores the debug level,
    // since a case may bring its own log level and the next one needs its Init lines captured.
    Logger::Free(true);
    kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
  }
}

// Values that would leave the recorder unable to work are refused with a
// line and the setting keeps what it had: a container size of 0, numbers
// that do not fit the 32-bit settings (they would wrap when cut), and a log
// directory that is missing is made, or standard error says why there are
// no log files.
TEST_F(RecordingServiceTest, SettingsThatCannotWorkAreRefused) {
  struct Case {
    const char* name;
    std::string json;
    Env vars;
    std::function<void(const RecordingService&)> check;
    std::vector<std::string> logged;
    // Text that standard error must contain. When empty, the case requires that no "Logging is
    // off" message appears there.
    std::string stderr_text;
  };
  const Sizing c = ConsoleSizingHere();
  // A regular file in the middle of a path: no directory can be made beneath it, not even by root.
  std::ofstream(dir.File("plain-file")) << "not a directory";
  // Not const, because one more case is added below when the machine allows it. The text "keeping
  // default=" shows the value held at that moment, so after a variable of 8388608 it prints that
  // number. The frozen instant of 9223372036855 ms is 9223372036855000000 ns, just above the
  // 64-bit maximum of 9223372036854775807.
  std::vector<Case> cases = {
      {"a container size of 0 in the file", R"({"tzr_file_size": 0})", {},
       [](const RecordingService& s) { EXPECT_EQ(s.GetTzrFileSize(), 1073741824u); },
       {"Init ignoring invalid tzr_file_size=0 (expected an integer above 0); keeping default=1073741824",
        "Init TZR file size=1073741824"}, ""},
      {"a container size of 0 in the file after the variable's", R"({"tzr_file_size": 0})",
       {{"KWEL_VDK_FILE_SIZE", "8388608"}},
       [](const RecordingService& s) { EXPECT_EQ(s.GetTzrFileSize(), 8388608u); },
       {"Init ignoring invalid tzr_file_size=0 (expected an integer above 0); keeping default=8388608"}, ""},
      {"a container size beyond the variable's range", "{}", {{"KWEL_VDK_FILE_SIZE", "99999999999999999999"}},
       [](const RecordingService& s) { EXPECT_EQ(s.GetTzrFileSize(), 1073741824u); },
       {"Init Error overriding defaultTzrFileSize, env_p=99999999999999999999 error=34"}, ""},
      {"counts above the 32-bit range do not wrap", R"({"num_req_handlers": 7})",
       {{"KWEL_VDK_NUM_REQ_HANDLERS", "4294967297"}, {"KWEL_VDK_NUM_HTH_HANDLERS", "2147483648"},
        {"KWEL_VDK_MAX_REQUEST_ACCEPTORS", "99999999999999999999"}},
       [&](const RecordingService& s) {
         // Cut to 32 bits, 4294967297 would become 1 and 2147483648 would become -2147483648. Both
         // are refused with error 34, the range error on Linux, and the handler count returns to
         // the console value, not to the file's 7.
         EXPECT_EQ(s.GetNumReqHandlers(), c.num_req_handlers);
         EXPECT_EQ(s.GetNumHthHandlers(), c.num_hth_handlers);
         EXPECT_EQ(s.GetMaxRequestAcceptors(), c.max_request_acceptors);
       },
       {"Init Error overriding req handler pool size, env_p=4294967297 error=34",
        "Init Error overriding hth handler pool size, env_p=2147483648 error=34",
        "Init Error overriding max request acceptors, env_p=99999999999999999999 error=34"}, ""},
      {"the largest 32-bit count is taken", "{}", {{"KWEL_VDK_MIN_GAP_TO_REPORT", "2147483647"}},
       [](const RecordingService& s) { EXPECT_EQ(s.GetMinGapToReport(), 2147483647); },
       {"Init min_gap_to_report=2147483647"}, ""},
      {"an end-timestamp interval above the 32-bit range", "{}",
       {{"KWEL_VDK_END_TS_UPDATE_INTERVAL", "4294967326"}},
       [](const RecordingService& s) { EXPECT_EQ(s.GetEndTsUpdateInterval(), 30); },
       {"Init Error overriding end_ts update interval, env_p=4294967326 error=34"}, ""},
      {"a frozen instant beyond 64-bit nanoseconds", "{}", {{"KWEL_VDK_FREEZE_TIME_AT", "9223372036855"}},
       [](const RecordingService&) { EXPECT_GT(GetTimeMillis(), 1750000000000); },
       {"Init Error freezing time, env_p=9223372036855error=34"}, ""},
      {"file counts and sizes above the 32-bit range", R"({"num_recycle_files": 4294967297, "log_size": 5000000000,
          "end_ts_update_interval": 4294967326, "min_gap_to_report": -4294967296})", {},
       [&](const RecordingService& s) {
         // Cut to 32 bits, these would be 1 for the recycle files, 705032704 for the log size, 30
         // for the interval and 0 for the gap. For the interval 30 is also the default, so there
         // only the log line tells a refusal from a wrapped number.
         EXPECT_EQ(s.GetNumRecycleFiles(), c.num_recycle_files);
         EXPECT_EQ(s.GetLogSize(), 15000000);
         EXPECT_EQ(s.GetEndTsUpdateInterval(), 30);
         EXPECT_EQ(s.GetMinGapToReport(), 20000);
       },
       {"Init ignoring invalid num_recycle_files=4294967297 (expected a 32-bit integer); keeping default=",
        "Init ignoring invalid log_size=5000000000 (expected a 32-bit integer); keeping default=15000000",
        "Init ignoring invalid end_ts_update_interval=4294967326 (expected a 32-bit integer); keeping default=30",
        "Init ignoring invalid min_gap_to_report=-4294967296 (expected a 32-bit integer); keeping default=20000"},
       ""},
      {"a subscriber budget of 0", R"({"subscriber_queue_budget": 0})", {},
       [](const RecordingService& s) { EXPECT_EQ(s.GetSubscriberQueueBudget(), 67108864); },
       {"Init ignoring invalid subscriber_queue_budget=0 (expected an integer above 0); keeping default=67108864",
        "Init Subscriber queue budget=67108864"}, ""},
      {"a missing log directory is made", "{}", {{"KWEL_VDK_LOG_PATH", dir.File("made/logs/vdk")}},
       [&](const RecordingService&) { EXPECT_TRUE(std::filesystem::is_directory(dir.File("made/logs"))); }, {}, ""},
      {"a log directory that cannot be made", "{}", {{"KWEL_VDK_LOG_PATH", dir.File("plain-file/logs/vdk")}},
       [](const RecordingService&) {}, {},
       "Logging is off: cannot create the log directory " + dir.File("plain-file/logs") + ": "},
  };
  // A directory that exists but takes no file: read-only for root, without
  // write permission for anyone else.
  const std::string sealed = dir.File("sealed");
  // Held until the end of the test, so that the directory is still read-only when the loop reaches
  // its case.
  std::unique_ptr<test::ScopedMount> mount;
  std::string why_not;
  // Permission bits do not stop root from writing, so root needs a read-only mount. Any other user
  // gets a directory with read and search permission only.
  if (::geteuid() == 0) {
    mount = test::MountReadOnlyTmpfs(sealed, why_not);
  } else {
    std::filesystem::create_directories(sealed);
    std::filesystem::permissions(sealed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  // If root cannot mount, the case is left out with a note on standard output and the others still
  // run.
  if (::geteuid() != 0 || mount) {
    cases.push_back({"a log directory that cannot be written", "{}", {{"KWEL_VDK_LOG_PATH", sealed + "/vdk"}},
                     [](const RecordingService&) {}, {},
                     "Logging is off: the log directory " + sealed + " is not writable: "});
  } else {
    std::cout << "not testing a log directory that cannot be written: " << why_not << std::endl;
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    vdktest::ScopedEnv vars(k.vars);
    test::ClearCapturedLines();
    // The capture covers Init alone. It has to be ended before the checks, so that their own
    // output is neither swallowed nor mixed into the text under test.
    testing::internal::CaptureStderr();
    auto s = InitWith(k.json);
    const std::string err = testing::internal::GetCapturedStderr();
    k.check(*s);
    for (const auto& line : k.logged) EXPECT_TRUE(Logged(line)) << line;
    // Both directions are checked: a case about logging must explain itself on standard error, and
    // the others, including the one whose directory gets created, must not claim that logging is
    // off.
    if (k.stderr_text.empty()) {
      EXPECT_EQ(err.find("Logging is off"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(k.stderr_text), std::string::npos) << err;
    }
    Logger::Free(true);
    kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
  }
}

TEST_F(RecordingServiceTest, PasswordsNeverReachTheLog) {
  // The password can stand in three places: as a key=value pair, in the user part of a URI, and as
  // a query parameter. Each needs its own masking.
  for (const char* conn : {"dbname=x user=u password=s3cretPW host=/run/pg", "postgresql://u:s3cretPW@h:5/db",
                           "postgresql://u@h/db?password=s3cretPW"}) {
    vdktest::ScopedEnv vars(Env{{"KWEL_VDK_DB_CONN", conn}});
    test::ClearCapturedLines();
    auto s = InitWith("{}");
    EXPECT_NE(s->GetDbConnectString().find("s3cretPW"), std::string::npos);  // kept for the connection
    EXPECT_TRUE(Logged("Init DB connection string=")) << conn;
    // Searches all the lines captured since the clear, not just the connection string's. The check
    // before it makes sure that this line was logged at all, as an empty log would pass too.
    EXPECT_EQ(test::CountCapturedLines("s3cretPW"), 0u) << conn;
    Logger::Free(true);
    kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
  }
}

TEST_F(RecordingServiceTest, FreezeTimeWithPositiveMillisecondsOnly) {
  {
    // The block ends the variable's life before the second half, which sets it to another value.
    vdktest::ScopedEnv vars(Env{{"KWEL_VDK_FREEZE_TIME_AT", "1700000000000"}});
    InitWith("{}");
    EXPECT_EQ(GetTimeMillis(), 1700000000000);
    EXPECT_TRUE(Logged("Init Time frozen at 1700000000000"));
  }
  // The frozen clock belongs to the process, and a new Init with an unusable value does not
  // release it. Without this reset the second half would still read 1700000000000 and fail its
  // check against 1750000000000.
  SetTime(0, false);
  Logger::Free(true);
  kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
  test::ClearCapturedLines();
  {
    vdktest::ScopedEnv vars(Env{{"KWEL_VDK_FREEZE_TIME_AT", "abc"}});
    InitWith("{}");
    // Error 0 marks text that is no number, while a number that is too large is logged with error
    // 34.
    EXPECT_TRUE(Logged("Init Error freezing time, env_p=abcerror=0"));
    // The clock runs: far from the instant above.
    EXPECT_GT(GetTimeMillis(), 1750000000000);
  }
}

// A count below one from the file is raised to 1 and logged, unlike a zero in the environment,
// which gives the console value. The image pool has a different rule: a negative size becomes 128
// and zero is allowed.
TEST_F(RecordingServiceTest, CountsBelowOneBecomeOne) {
  auto s = InitWith(R"({"num_req_handlers": 0, "num_hth_handlers": -2, "num_db_restore_threads": 0,
      "num_grpc_worker_threads": 0, "num_recording_cqs": -1, "max_request_acceptors": 0,
      "image_processing_thread_pool_size": -5})");
  EXPECT_EQ(s->GetNumReqHandlers(), 1);
  EXPECT_EQ(s->GetNumHthHandlers(), 1);
  EXPECT_EQ(s->GetNumDbRestoreThreads(), 1);
  EXPECT_EQ(s->GetNumGrpcWorkerThreads(), 1);
  EXPECT_EQ(s->GetNumRecordingCqs(), 1);
  EXPECT_EQ(s->GetMaxRequestAcceptors(), 1);
  for (const char* line : {"Init num_req_handlers=0 is below 1, using 1", "Init num_hth_handlers=-2 is below 1, using 1",
                           "Init num_db_restore_threads=0 is below 1, using 1",
                           "Init num_grpc_worker_threads=0 is below 1, using 1",
                           "Init num_recording_cqs=-1 is below 1, using 1",
                           "Init max_request_acceptors=0 is below 1, using 1",
                           "Init image_processing_thread_pool_size=-5 is below 0, using 128",
                           "Init Thread pool size=128"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(RecordingServiceTest, ZeroImagePoolSizeKeepsItsMeaning) {
  // Zero must pass through unchanged, so the test wants the line with the final size and also the
  // absence of the correction line that -5 produces.
  InitWith(R"({"image_processing_thread_pool_size": 0})");
  EXPECT_TRUE(Logged("Init Thread pool size=0"));
  EXPECT_FALSE(Logged("image_processing_thread_pool_size=0 is below"));
}

// Below version 6.2.85 the gap is raised to at least 300000: 20000 becomes 300000, while 400000
// stays. From 6.2.85 on the configured value counts as it is, even a small one such as 1000. An
// empty version, as when the command prints nothing, is treated as old.
TEST_F(RecordingServiceTest, OldProductVersionRaisesTheGapToReport) {
  struct Case {
    std::string version;
    std::string json;
    int32_t expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"6.2.84", "{}", 300000,
       "Init Orvia Vantor version 6.2.84 is less than 6.2.85, adjusting min_gap_to_report from 20000 to 300000"},
      {"6.2.85", "{}", 20000, "Init Orvia Vantor version 6.2.85 is >= 6.2.85, no adjustment needed for min_gap_to_report"},
      {"", "{}", 300000, "Init Orvia Vantor version  is less than 6.2.85, adjusting min_gap_to_report from 20000"},
      {"6.2.84", R"({"min_gap_to_report": 400000})", 400000,
       "Init Orvia Vantor version 6.2.84 is less than 6.2.85, but min_gap_to_report (400000) is already >= 300000"},
      {"7.0.0", R"({"min_gap_to_report": 1000})", 1000, "is >= 6.2.85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.json);
    // Has to come before InitWith, because Init asks for the version while it settles the gap.
    SetVersion(c.version);
    test::ClearCapturedLines();
    auto s = InitWith(c.json);
    EXPECT_EQ(s->GetMinGapToReport(), c.expected);
    EXPECT_TRUE(Logged(c.line)) << c.line;
    Logger::Free(true);
    kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
  }
}

// With a root directory set, only the last part of the configured path survives: /nowhere/recorder
// becomes logs/recorder under the root. The directory /nowhere is not used.
TEST_F(RecordingServiceTest, LogPathFollowsTheConsoleRootDirectory) {
  kwel::testsupport::TempDir root;
  env.Set("QV_INTERNAL_DIR", root.Path());
  env.Set("KWEL_VDK_LOG_PATH", "/nowhere/recorder");
  // These two messages are looked for on standard output and not in the captured log, so the
  // capture has to be open before Init runs.
  testing::internal::CaptureStdout();
  auto s = InitWith("{}");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s->GetLogPath(), root.Path() + "/logs/recorder");
  EXPECT_NE(out.find("Root directory [" + root.Path() + "] for the log file path [" + root.Path() + "/logs/recorder]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Init log with path [" + root.Path() + "/logs/recorder]"), std::string::npos) << out;
}

// Init must fail on anything but strict JSON with an object at the top. Comments, a trailing comma
// and a byte that is not valid UTF-8 are refused like a text that breaks off.
TEST_F(RecordingServiceTest, UnusableFilesAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 33 nested arrays inside the outer object make 34 levels, above the limit of 32. The accepted
  // text further down has 31 arrays and the object, exactly 32.
  std::string deep(33, '[');
  deep += std::string(33, ']');
  const std::vector<Case> cases = {
      {"[]", "VDK configuration file is not a valid JSON object"},
      {"{", "Failed to parse VDK configuration file: "},
      {"{\"a\": 1, /* note */ \"b\": 2}", "Failed to parse VDK configuration file: "},
      {"{\"a\": 1,}", "Failed to parse VDK configuration file: "},
      {"{\"a\": \"\xff\"}", "Failed to parse VDK configuration file: "},
  };
  for (const Case& c : cases) {
    // Parse failures are reported on standard error, since the log is configured by the very file
    // that could not be read.
    testing::internal::CaptureStderr();
    InitWith(c.text, kGeneralError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.text << ": " << err;
  }
  testing::internal::CaptureStderr();
  InitWith("{\"a\": " + deep + "}", kGeneralError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to parse"), std::string::npos);
  // 32 levels in all are allowed.
  InitWith("{\"a\": " + std::string(31, '[') + std::string(31, ']') + "}", kOk);

  testing::internal::CaptureStdout();
  auto s = std::make_shared<RecordingService>();
  // Calls Init directly because InitWith would create the file. Unlike the parse failures, this
  // message goes to standard output, and it must be the only thing printed there.
  EXPECT_EQ(s->Init(dir.File("missing.json")), kGeneralError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to open VDK configuration file: " + dir.File("missing.json") + "\n");
}

// Console defaults: a pure function of the console type and the hardware
// threads.
TEST(ConsoleTable, RowsAndDerivedSizes) {
  // Input first, then the expected sizes. Two results have no column of their own: the hth
  // handlers must equal the handlers, and the recording queues must equal the workers.
  struct Row {
    int32_t type;
    uint32_t hw;
    int32_t recycle, db_max, db_min, handlers, workers, acceptors, streams, restore;
  };
  // Type 21 grows with the hardware threads: handlers are twice hw and the connection maximum is
  // four times hw plus one, so 4 threads give 8 and 17, and 1 thread gives 2 and 5. Types 4 and 5
  // come out alike at 4 and 16 threads.
  const std::vector<Row> rows = {
      {21, 4, 40, 17, 1, 8, 4, 16, 256, 8},      {21, 2, 40, 9, 1, 4, 2, 8, 128, 4},
      {21, 8, 40, 33, 1, 16, 8, 32, 512, 16},    {12, 4, 100, 40, 10, 128, 64, 256, 1024, 39},
      {4, 4, 8, 10, 1, 2, 1, 4, 64, 2},          {5, 16, 8, 10, 1, 2, 1, 4, 64, 2},
      {0, 4, 40, 10, 1, 4, 2, 8, 128, 4},        {19, 4, 40, 10, 1, 4, 2, 8, 128, 4},
      {6, 4, 40, 10, 1, 8, 4, 16, 256, 8},       {20, 4, 40, 10, 1, 8, 4, 16, 256, 8},
      {15, 4, 60, 15, 4, 10, 5, 20, 320, 10},    {18, 4, 60, 15, 4, 10, 5, 20, 320, 10},
      {8, 4, 80, 20, 4, 16, 8, 32, 512, 16},     {21, 1, 40, 5, 1, 2, 1, 4, 64, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type) + " hw " + std::to_string(r.hw));
    // The same two steps as in ConsoleSizingHere, but with the type and thread count taken from
    // the row, so the outcome does not depend on the machine.
    const Sizing s =
        RecordingService::ApplyConsoleTable(static_cast<Console::Type>(r.type), RecordingService::BuiltInSizing(r.hw));
    EXPECT_EQ(s.num_recycle_files, r.recycle);
    EXPECT_EQ(s.num_db_connections_max, r.db_max);
    EXPECT_EQ(s.num_db_connections_min, r.db_min);
    EXPECT_EQ(s.num_req_handlers, r.handlers);
    EXPECT_EQ(s.num_hth_handlers, r.handlers);
    EXPECT_EQ(s.num_grpc_worker_threads, r.workers);
    EXPECT_EQ(s.num_recording_cqs, r.workers);
    EXPECT_EQ(s.max_request_acceptors, r.acceptors);
    EXPECT_EQ(s.max_concurrent_streams, r.streams);
    EXPECT_EQ(s.num_db_restore_threads, r.restore);
  }
}

TEST(ConsoleTable, SmallPoolsGiveOneRestoreThread) {
  Sizing s = RecordingService::BuiltInSizing(4);
  // With a maximum of 2 connections, one below it leaves a single restore thread, fewer than the
  // handler count would give.
  s.num_db_connections_max = 2;
  EXPECT_EQ(RecordingService::ApplyConsoleTable(Console::UNKNOWN, s).num_db_restore_threads, 1);
}

}  // namespace
}  // namespace qv::vdk
