// Fuzz entry: the input is the byte stream the transcoding service sends
// back. A session attached to one end of a socket pair runs create,
// get-frame and flush operations until the stream ends or the session gives
// up on it; the requests it sends are left unread in the other end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "kwel_abstraction/log.h"
#include "remote/remotesessionimpl.h"

using namespace kwel::avcodec;
using namespace kwel::avcodec::internal::remote;

namespace {
// A sink that drops the lines, so that the failure lines get built too.
void DropLine(int32_t, uint32_t, const char*, size_t, bool) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t sink = kwel::abstraction::SetLogCallback(&DropLine);
  (void)sink;
  // Stays below the socket buffer, so that writing cannot block.
  if (size > 100000) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(pair[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);  // the stream ends after the input

  {
    RemoteSessionImpl session(pair[0], remote_session_settings_t{});
    decoder_settings_t decoder;
    decoder.codecName = "h264";
    RemoteFrame frame;
    for (int step = 0; step < 64 && session.Descriptor() >= 0; ++step) {
      switch (step % 6) {
        case 0:
          session.CreateDecoder(decoder);
          break;
        case 1:
          session.CreateRescaler(rescaler_settings_t{});
          break;
        case 2:
          session.CreateEncoder(encoder_settings_t{});
          break;
        case 4:
          session.FlushNode(1);
          break;
        default:
          if (session.GetFrame(1, frame) == 1 && frame.data != nullptr && frame.dataSize > 0) {
            // Touch the whole payload: it must lie inside the receive buffer.
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < frame.dataSize; ++i) sum = static_cast<uint8_t>(sum + frame.data[i]);
            (void)sum;
          }
          break;
      }
    }
  }
  close(pair[1]);
  return 0;
}
