// kwel_transcode_peer --socket <path> [--tcp <ip>:<port>] [--mode scripted|ffmpeg]
// Runs the scripted test peer until SIGTERM; prints one ready line first.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kwel_abstraction/log.h"
#include "peer/transcodepeer.h"

int main(int argc, char** argv) {
  std::string socketPath;
  std::string tcp;
  std::string mode = "scripted";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--socket") == 0) {
      socketPath = argv[i + 1];
    } else if (std::strcmp(argv[i], "--tcp") == 0) {
      tcp = argv[i + 1];
    } else if (std::strcmp(argv[i], "--mode") == 0) {
      mode = argv[i + 1];
    }
  }
  if (socketPath.empty() || argc % 2 == 0 || (mode != "scripted" && mode != "ffmpeg")) {
    std::fprintf(stderr, "usage: %s --socket <path> [--tcp <ip>:<port>] [--mode scripted|ffmpeg]\n", argv[0]);
    return 2;
  }
  kwel::abstraction::SetLogCallback(&kwel::abstraction::WriteLogToStderr);

  // SIGTERM is taken synchronously; every thread inherits the blocked mask.
  // SIGINT is left alone: started in the background of a script (make run),
  // the peer keeps the ignored Ctrl-C of the terminal's process group and
  // is stopped after the recorder, which may still be flushing a session;
  // by hand, Ctrl-C ends it as any program.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kwel::avcodec::testpeer::TranscodePeer peer;
  if (mode == "ffmpeg") peer.EnableFfmpeg();
  if (!peer.Start(socketPath, tcp)) {
    return 1;
  }
  std::printf("kwel_transcode_peer ready socket=%s tcp=%u\n", socketPath.c_str(), peer.TcpPort());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  peer.Stop();
  return 0;
}
