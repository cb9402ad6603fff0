#include "vdk/vdk.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "common/logger.h"
#include "common/platform.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/console.h"
#include "vdk/recordingservice.h"

namespace qv::vdk {

std::atomic<bool> g_shutdown_requested{false};
int g_shutdown_pipe[2] = {-1, -1};

namespace {

namespace po = boost::program_options;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

// Start-up failures may come before the log sink exists: the operator then
// sees them on standard error only.
void ReportFailure(const std::string& text) {
  KWEL_LOG(LOG_LEVEL_ERROR) << text;
  std::cerr << text << std::endl;
}

int Run(int argc, char** argv) {
  auto description = std::make_unique<po::options_description>("Allowed options");
  description->add_options()("help", "produce help message")("config", po::value<std::string>(), "config file path");
  auto variables = std::make_unique<po::variables_map>();
  po::store(po::parse_command_line(argc, argv, *description), *variables);
  po::notify(*variables);

  if (variables->count("help") != 0) {
    std::cout << *description << std::endl;
    return 1;
  }
  // Nothing the recorder creates is ever accessible to others.
  ::umask(007);
  RecordingService::ApplyVersionFileOverride();
  Console::InitSocketBufferSize();
  setThreadName("vdk_main");
  if (variables->count("config") == 0) {
    std::cout << "VDK configuration file path was not provided" << std::endl;
    return 1;
  }
  const std::string path = (*variables)["config"].as<std::string>();
  std::cout << "VDK configuration file: " << path << std::endl;

  std::shared_ptr<RecordingService> service = RecordingService::GetInstance();
  if (!service) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Failed to create RecordingService instance";
    return 1;
  }
  if (service->Init(path) != kOk) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Failed to initialize RecordingService";
    return 1;
  }
  if (::pipe(g_shutdown_pipe) != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Failed to create shutdown pipe: " << std::strerror(errno);
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  KWEL_LOG(LOG_LEVEL_INFO) << "Install the signal handler";
  installSignal(SIGTERM, quitSignalHandler);
  service->Start();

  // The handler's byte ends the wait; a signal interrupting the read only
  // repeats it.
  char byte = 0;
  while (::read(g_shutdown_pipe[0], &byte, 1) == -1 && errno == EINTR) {
  }

  KWEL_LOG(LOG_LEVEL_INFO) << "################## Shutting down VDK ##################";
  service->ShutDown();
  KWEL_LOG(LOG_LEVEL_INFO) << "################## Joining VDK ##################";
  service->Join();
  ::close(g_shutdown_pipe[0]);
  ::close(g_shutdown_pipe[1]);
  g_shutdown_pipe[0] = g_shutdown_pipe[1] = -1;
  // A server that never started ends the process as a start-up failure.
  const int status = service->ServerFailed() ? 1 : 0;
  service.reset();
  variables.reset();
  description.reset();
  KWEL_LOG(LOG_LEVEL_INFO) << "################## VDK DONE ##################";
  // Destroyed here, not in static destruction, while the logger still runs.
  RecordingService::DropInstance();
  return status;
}

}  // namespace

void quitSignalHandler() {
  g_shutdown_requested.store(true, std::memory_order_release);
  const int saved = errno;
  const char byte = 0;
  if (::write(g_shutdown_pipe[1], &byte, 1) < 0) {
    static const char kMessage[] = "Could not signal shutdown\n";
    (void)!::write(STDOUT_FILENO, kMessage, sizeof(kMessage) - 1);
  }
  errno = saved;
}

int Main(int argc, char** argv) {
  int status = 1;
  try {
    status = Run(argc, argv);
  } catch (const std::exception& e) {
    ReportFailure(std::string("Unexpected exception: ") + e.what());
  } catch (...) {
    ReportFailure("Unexpected non-standard exception");
  }
  // The log writer threads drain their queues into the files before the
  // process ends; at exit they would be cut off with the last lines.
  Logger::Free(true);
  return status;
}

}  // namespace qv::vdk
