/*
 * Pins down a growable byte queue: appends copy in at the published end, consuming advances a
 * front position, and ignoring everything unread resets both counts. The early tests fix how
 * storage grows, compacts and meets its cap. Later ones feed the queue from memory, another
 * buffer, a BIO, files, pipes and sockets and drain it again, watching the returned count, error
 * value, send limit and observer together. Steps within a test build on one another, so the
 * expected totals hold only in the order written.
 */
#include "common/iobuffer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace {

using kwel::testsupport::LoggerCapture;

constexpr uint32_t kMiB = 1024 * 1024;

std::string Unread(const IOBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetPointer()), buffer.GetAvailableBytesCount());
}

// Keeps one entry per call in order, zeros included, so a test can tell a failed send that reports
// 0 from a send that reports nothing.
class CountingObserver : public IOBuffer::SendObserver {
 public:
  void OnBytesSent(uint32_t count) override { counts.push_back(count); }
  std::vector<uint32_t> counts;
};

// A connected TCP pair over 127.0.0.1.
struct TcpPair {
  TcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0, so the kernel picks a free one; getsockname reads it back for connect.
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // One thread is enough: the kernel completes the handshake into the listen backlog, so connect
    // returns before accept is called.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~TcpPair() {
    // A test that closes an end itself sets it to -1, which prevents a second close of the same
    // number.
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  int client = -1;
  int server = -1;
};

TEST(IOBufferTest, GrowthFollowsTheMinimumChunkAndFactor) {
  IOBuffer buffer;
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_EQ(buffer.GetSendLimit(), -1);
  ASSERT_TRUE(buffer.ReadFromRepeat('a', 10));
  EXPECT_EQ(buffer.GetSize(), 4096u);
  // The request is for room beyond the unread bytes: 10 + 5000 = 5010 is needed, and 1.3 x 4096 =
  // 5324.8, cut to 5324, is larger.
  ASSERT_TRUE(buffer.EnsureSize(5000));
  EXPECT_EQ(buffer.GetSize(), 5324u);  // 5010 is below 1.3 x 4096
  EXPECT_EQ(Unread(buffer), std::string(10, 'a'));
  ASSERT_TRUE(buffer.EnsureSize(20000));
  EXPECT_EQ(buffer.GetSize(), 20010u);  // above the factor: exactly what is needed
}

TEST(IOBufferTest, CapRefusesOversizedAndOutstandingRequests) {
  LoggerCapture log;
  {
    IOBuffer buffer;
    ASSERT_TRUE(buffer.EnsureSize(IOBuffer::kMaxSize));
    EXPECT_EQ(buffer.GetSize(), 268435456u);
    EXPECT_TRUE(log.Lines().empty());
  }
  IOBuffer buffer;
  EXPECT_FALSE(buffer.EnsureSize(IOBuffer::kMaxSize + 1));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].message,
            "IOBuffer::EnsureSize rejecting oversized request: expected=268435457 (max=268435456)");
  EXPECT_EQ(log.Lines()[0].function, "EnsureSize");
  EXPECT_EQ(log.Lines()[0].level, 1);
  EXPECT_EQ(buffer.GetSize(), 0u);

  log.Clear();
  ASSERT_TRUE(buffer.ReadFromRepeat(0, 200 * kMiB));
  const uint32_t size = buffer.GetSize();
  // 100 MiB alone is under the cap, so the check has to add the 200 MiB still unread. The refusal
  // changes neither the size nor the unread count.
  EXPECT_FALSE(buffer.EnsureSize(100 * kMiB));
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "IOBuffer::EnsureSize rejecting: OUTSTANDING=209715200 + expected=104857600 exceeds cap=268435456"});
  EXPECT_EQ(buffer.GetSize(), size);
  EXPECT_EQ(buffer.GetAvailableBytesCount(), 200 * kMiB);
  // Growth stops at the cap rather than at 1.3 x the size.
  ASSERT_TRUE(buffer.EnsureSize(56 * kMiB));
  // 200 + 56 MiB is exactly the 256 MiB cap and is allowed, while 1.3 x 200 MiB would be 260.
  EXPECT_EQ(buffer.GetSize(), IOBuffer::kMaxSize);
}

// Room is won by sliding the unread bytes to the front or by allocating anew. After 60 consumed,
// the 40 unread bytes fit the 60 byte gap without overlap, and 40 + 50 = 90 fits in 100. After 40
// consumed, 60 + 50 = 110 exceeds 100, so new storage is taken.
TEST(IOBufferTest, CompactsOnlyWithoutOverlap) {
  struct Case {
    uint32_t consumed;
    bool keepsStorage;
    uint32_t size;
  };
  // Capacity 100, full; 50 more bytes asked for.
  for (const Case c : {Case{60, true, 100}, Case{40, false, 4096}}) {
    IOBuffer buffer;
    // Allows a capacity of exactly 100; with the default it would be 4096 and the request for 50
    // would find free room.
    buffer.SetMinimumChunkForTest(100);
    ASSERT_TRUE(buffer.EnsureSize(100));
    ASSERT_EQ(buffer.GetSize(), 100u);
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
    ASSERT_TRUE(buffer.ReadFromString(bytes));
    ASSERT_TRUE(buffer.Ignore(c.consumed));
    // Back to the default, so the growing case lands on 4096, which beats both the needed 110 and
    // 1.3 x 100 = 130.
    buffer.SetMinimumChunkForTest(IOBuffer::kDefaultMinimumChunk);
    const uint8_t* before = buffer.GetPointer() - c.consumed;
    ASSERT_TRUE(buffer.EnsureSize(50)) << c.consumed;
    EXPECT_EQ(buffer.GetSize(), c.size) << c.consumed;
    EXPECT_EQ(buffer.GetConsumed(), 0u) << c.consumed;
    EXPECT_EQ(buffer.GetPublished(), 100 - c.consumed) << c.consumed;
    EXPECT_EQ(buffer.GetPointer() == before, c.keepsStorage) << c.consumed;
    EXPECT_EQ(Unread(buffer), bytes.substr(c.consumed)) << c.consumed;
  }
}

TEST(IOBufferTest, AppendsAndConsumes) {
  IOBuffer buffer;
  EXPECT_TRUE(buffer.ReadFromBytes(nullptr, 0));
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_FALSE(buffer.ReadFromBytes(nullptr, 1));
  ASSERT_TRUE(buffer.ReadFromBytes("0123456789", 10));
  // Past 2^32 published bytes: refused before anything is read or grown.
  EXPECT_FALSE(buffer.ReadFromBytes("x", 0xFFFFFFFFu));
  EXPECT_EQ(buffer.GetPublished(), 10u);

  ASSERT_TRUE(buffer.ReadFromUI8(0xAB));
  ASSERT_TRUE(buffer.ReadFromUI16(0x0102, true));
  ASSERT_TRUE(buffer.ReadFromUI32(0x03040506, true));
  ASSERT_TRUE(buffer.ReadFromUI64(0x0708090A0B0C0D0Eull, false));
  ASSERT_TRUE(buffer.ReadFromRepeat('z', 3));
  uint64_t host = 0;
  // 10 digits + 1 + 2 + 4 bytes put the 64-bit value at offset 17 and the repeat at 25.
  std::memcpy(&host, buffer.GetPointer() + 17, 8);
  EXPECT_EQ(host, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(Unread(buffer).substr(10, 7), std::string("\xab\x01\x02\x03\x04\x05\x06", 7));  // little-endian host
  EXPECT_EQ(Unread(buffer).substr(25), "zzz");

  const uint32_t size = buffer.GetSize();
  // Consuming eats into the send limit and stops at 0: 5 - 2 = 3, then 3 - 4 is held at 0, because
  // -1 would mean unlimited.
  buffer.SetSendLimit(5);
  ASSERT_TRUE(buffer.Ignore(2));
  EXPECT_EQ(buffer.GetSendLimit(), 3);
  ASSERT_TRUE(buffer.Ignore(4));
  EXPECT_EQ(buffer.GetSendLimit(), 0);
  EXPECT_EQ(Unread(buffer).substr(0, 4), "6789");
  ASSERT_TRUE(buffer.IgnoreAll());
  EXPECT_EQ(buffer.GetPublished(), 0u);
  EXPECT_EQ(buffer.GetConsumed(), 0u);
  EXPECT_EQ(buffer.GetSize(), size);
  EXPECT_EQ(buffer.GetSendLimit(), -1);

  // Ignoring more than is unread consumes what is there and resets the counts.
  ASSERT_TRUE(buffer.ReadFromString("abc"));
  ASSERT_TRUE(buffer.Ignore(10));
  EXPECT_EQ(buffer.GetPublished(), 0u);
  EXPECT_EQ(buffer.GetConsumed(), 0u);
}

TEST(IOBufferTest, CopiesFromAnotherBuffer) {
  IOBuffer source;
  ASSERT_TRUE(source.ReadFromString("xxabcdef"));
  ASSERT_TRUE(source.Ignore(2));
  IOBuffer target;
  EXPECT_FALSE(target.ReadFromInputBuffer(source, 7));
  EXPECT_EQ(target.GetPublished(), 0u);
  ASSERT_TRUE(target.ReadFromInputBuffer(source, 3));
  EXPECT_EQ(Unread(target), "abc");
  EXPECT_EQ(Unread(source), "abcdef");  // not consumed there

  // Offsets count from the first unread byte. 4 + 3 = 7 runs past the 6 unread bytes, and offset 7
  // is already outside, so even length 0 fails.
  EXPECT_FALSE(target.ReadFromBufferRange(source, 4, 3));
  EXPECT_FALSE(target.ReadFromBufferRange(source, 7, 0));
  ASSERT_TRUE(target.ReadFromBufferRange(source, 4, 2));
  EXPECT_EQ(Unread(target), "abcef");
  // Growing may move the storage, so a source pointer taken before it could dangle when both
  // buffers are one.
  ASSERT_TRUE(target.ReadFromInputBuffer(target, 5));  // from itself, across a possible growth
  EXPECT_EQ(Unread(target), "abcefabcef");
}

TEST(IOBufferTest, MovesFromAnotherBuffer) {
  // Both unlimited and this one empty: the storages change places.
  IOBuffer source;
  ASSERT_TRUE(source.ReadFromString("payload"));
  const uint8_t* storage = source.GetPointer();
  IOBuffer target;
  ASSERT_TRUE(target.ReadFromInputBufferWithIgnore(source));
  EXPECT_EQ(Unread(target), "payload");
  EXPECT_EQ(target.GetPointer(), storage);
  EXPECT_EQ(source.GetAvailableBytesCount(), 0u);

  // A send limit on the source: only that much is copied and consumed there.
  IOBuffer limited;
  ASSERT_TRUE(limited.ReadFromString("0123456789"));
  // A swap would hand over all 10 bytes, but 6 must stay behind. The limit drops to 4 - 4 = 0,
  // which blocks further sends where -1 would allow them.
  limited.SetSendLimit(4);
  ASSERT_TRUE(target.ReadFromInputBufferWithIgnore(limited));
  EXPECT_EQ(Unread(target), "payload0123");
  EXPECT_EQ(Unread(limited), "456789");
  EXPECT_EQ(limited.GetSendLimit(), 0);
}

TEST(IOBufferTest, ReadsPendingBioBytes) {
  IOBuffer buffer;
  EXPECT_TRUE(buffer.ReadFromBIO(nullptr));
  BIO* memory = BIO_new(BIO_s_mem());
  ASSERT_NE(memory, nullptr);
  ASSERT_EQ(BIO_write(memory, "bio bytes", 9), 9);
  ASSERT_TRUE(buffer.ReadFromString(">"));
  ASSERT_TRUE(buffer.ReadFromBIO(memory));
  EXPECT_EQ(Unread(buffer), ">bio bytes");
  EXPECT_EQ(BIO_pending(memory), 0);
  EXPECT_TRUE(buffer.ReadFromBIO(memory));  // nothing pending
  EXPECT_EQ(buffer.GetAvailableBytesCount(), 10u);
  BIO_free(memory);
}

TEST(IOBufferTest, ReadsFromFileAndDescriptors) {
  kwel::testsupport::TempDir dir;
  const std::string path = dir.WriteFile("in.bin", {'h', 'e', 'l', 'l', 'o'});
  File file;
  ASSERT_TRUE(file.Initialize(path));
  IOBuffer buffer;
  EXPECT_TRUE(buffer.ReadFromFile(file, 0));
  ASSERT_TRUE(buffer.ReadFromFile(file, 3));
  EXPECT_EQ(Unread(buffer), "hel");
  LoggerCapture log;
  // A short file fails the whole read: neither of the two remaining bytes is published.
  EXPECT_FALSE(buffer.ReadFromFile(file, 3));  // only two left
  EXPECT_EQ(Unread(buffer), "hel");
  EXPECT_FALSE(log.Lines().empty());

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  int32_t count = -1;
  int32_t error = -1;
  // Nothing to read yet: not an error.
  EXPECT_TRUE(buffer.ReadFromFd(fds[0], 16, count, error));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(buffer.ReadFromFd(fds[0], 0, count, error));
  EXPECT_EQ(error, 104);
  EXPECT_FALSE(buffer.ReadFromFd(fds[0], 0xFFFFFFFFu, count, error));
  EXPECT_EQ(error, 104);
  ASSERT_EQ(write(fds[1], "pipe", 4), 4);
  ASSERT_TRUE(buffer.ReadFromFd(fds[0], 16, count, error));
  EXPECT_EQ(count, 4);
  // Unlike ReadFromFd, the single-read form returns false when the pipe is empty.
  EXPECT_FALSE(buffer.ReadFromFdOnce(fds[0], 16, count));
  ASSERT_EQ(write(fds[1], "!", 1), 1);
  ASSERT_TRUE(buffer.ReadFromFdOnce(fds[0], 16, count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Unread(buffer), "helpipe!");

  // Everything unread goes out in one write; the observer hears of it.
  CountingObserver observer;
  buffer.SetObserver(&observer);
  ASSERT_TRUE(buffer.WriteToStdio(fds[1], 100, count));
  EXPECT_EQ(count, 8);
  EXPECT_EQ(buffer.GetAvailableBytesCount(), 0u);
  EXPECT_EQ(observer.counts, std::vector<uint32_t>{8});
  // With the write end closed, the 8 bytes still in the pipe are delivered first; the next read
  // then meets end of data instead of an empty pipe.
  close(fds[1]);
  ASSERT_TRUE(buffer.ReadFromFd(fds[0], 100, count, error));
  EXPECT_EQ(Unread(buffer), "helpipe!");
  EXPECT_FALSE(buffer.ReadFromFd(fds[0], 100, count, error));  // end of data
  EXPECT_EQ(error, 104);
  close(fds[0]);

  log.Clear();
  buffer.IgnoreAll();
  ASSERT_TRUE(buffer.ReadFromString("x"));
  // The attempted length is the smaller of 1 unread byte and the maximum of 7, and the message
  // shows both. A failed write still reports 0 to the observer.
  EXPECT_FALSE(buffer.WriteToStdio(-1, 7, count));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Unable to send 1 bytes of data data. Size advertised by network "
                                                     "layer was 7. Permanent error: (9) Bad file descriptor"});
  EXPECT_EQ(observer.counts, (std::vector<uint32_t>{8, 0}));
}

TEST(IOBufferTest, TcpReadAndWriteOverLoopback) {
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  IOBuffer out;
  CountingObserver observer;
  out.SetObserver(&observer);
  ASSERT_TRUE(out.ReadFromString("0123456789abcdef"));
  out.SetSendLimit(10);
  int32_t count = 0;
  int32_t error = 0;
  // Each send takes the smallest of the unread bytes, the maximum and the send limit: min(16, 4,
  // 10) = 4, then min(12, 100, 6) = 6.
  ASSERT_TRUE(out.WriteToTCPFd(pair.client, 4, count, error));  // the maximum binds
  EXPECT_EQ(count, 4);
  ASSERT_TRUE(out.WriteToTCPFd(pair.client, 100, count, error));  // then the send limit
  EXPECT_EQ(count, 6);
  EXPECT_EQ(out.GetSendLimit(), 0);
  // With the limit at 0 the call succeeds without sending, and the observer is not called.
  ASSERT_TRUE(out.WriteToTCPFd(pair.client, 100, count, error));  // nothing left to send
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Unread(out), "abcdef");
  EXPECT_EQ(observer.counts, (std::vector<uint32_t>{4, 6}));

  IOBuffer in;
  std::string received;
  // TCP keeps no message boundaries, so the 4 and 6 byte sends may arrive in one read or several.
  // The count check keeps the loop from spinning.
  while (received.size() < 10) {
    ASSERT_TRUE(in.ReadFromTCPFd(pair.server, 64, count, error));
    ASSERT_GT(count, 0);
    received = Unread(in);
  }
  EXPECT_EQ(received, "0123456789");

  // No data on a non-blocking socket: count 0 and true.
  ASSERT_EQ(fcntl(pair.server, F_SETFL, fcntl(pair.server, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_TRUE(in.ReadFromTCPFd(pair.server, 64, count, error));
  EXPECT_EQ(count, 0);
  // EAGAIN is passed out although the call returns true; ReadFromFd reports 0 in the same
  // situation.
  EXPECT_EQ(error, EAGAIN);
  EXPECT_FALSE(in.ReadFromTCPFd(pair.server, 0, count, error));
  EXPECT_EQ(error, 104);

  // The peer closes: error 104.
  close(pair.client);
  pair.client = -1;
  // Blocking again, so the read waits for the close to arrive rather than returning early with
  // EAGAIN.
  ASSERT_EQ(fcntl(pair.server, F_SETFL, fcntl(pair.server, F_GETFL) & ~O_NONBLOCK), 0);
  EXPECT_FALSE(in.ReadFromTCPFd(pair.server, 64, count, error));
  EXPECT_EQ(error, 104);
  EXPECT_EQ(in.GetAvailableBytesCount(), 10u);

  // Sending on a shut-down socket fails without SIGPIPE and is logged.
  LoggerCapture log;
  // The limit is still 0 from the sends above and would turn the write into a successful no-op.
  out.SetSendLimit(-1);
  ASSERT_EQ(shutdown(pair.server, SHUT_WR), 0);
  EXPECT_FALSE(out.WriteToTCPFd(pair.server, 100, count, error));
  EXPECT_EQ(error, EPIPE);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Unable to send 6 bytes of data data. Size advertised by network "
                                                     "layer was 100. Permanent error (32): Broken pipe"});
  EXPECT_EQ(observer.counts, (std::vector<uint32_t>{4, 6, 0}));
  EXPECT_EQ(Unread(out), "abcdef");
}

TEST(IOBufferTest, UdpDatagramWithItsSender) {
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in both binds gives each socket its own port; address is then overwritten with the
  // receiver's, ready for sendto.
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
  sockaddr_in senderAddress{};
  length = sizeof(senderAddress);
  ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr*>(&senderAddress), &length), 0);

  IOBuffer buffer;
  int32_t count = -1;
  sockaddr_storage peer{};
  ASSERT_EQ(fcntl(receiver, F_SETFL, O_NONBLOCK), 0);
  ASSERT_TRUE(buffer.ReadFromUDPFd(receiver, count, peer));  // nothing yet
  EXPECT_EQ(count, 0);
  ASSERT_EQ(fcntl(receiver, F_SETFL, 0), 0);

  ASSERT_EQ(sendto(sender, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 8);
  ASSERT_TRUE(buffer.ReadFromUDPFd(receiver, count, peer));
  EXPECT_EQ(count, 8);
  EXPECT_EQ(Unread(buffer), "datagram");
  // The room is needed before receiving, because whatever part of a datagram exceeds the space
  // offered is discarded.
  EXPECT_GE(buffer.GetSize(), 0x10000u);
  ASSERT_EQ(peer.ss_family, AF_INET);
  const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
  EXPECT_EQ(from.sin_port, senderAddress.sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  LoggerCapture log;
  EXPECT_FALSE(buffer.ReadFromUDPFd(-1, count, peer));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Unable to read data from UDP socket. Error was: 9"});
  close(receiver);
  close(sender);
}

// The address line differs per run; the rest is fixed.
std::string WithoutAddress(const std::string& dump) {
  const size_t at = dump.find("Address: ");
  if (at == std::string::npos) return dump;
  return dump.substr(0, at) + "Address: *" + dump.substr(dump.find('\n', at));
}

TEST(IOBufferTest, ToStringAndHexDumpGoldenText) {
  // The explicit length keeps the zero byte, which would otherwise end the literal: 16 + 6 = 22
  // bytes. Row offsets in the dump are decimal, so the second row starts at 00000016.
  const std::string bytes = std::string("ABCDEFGHIJKLMNOP") + std::string("\x00\x7f hi\x80", 6);
  EXPECT_EQ(WithoutAddress(IOBuffer::HexDump(bytes.data(), static_cast<uint32_t>(bytes.size()))),
            "Size: 4096\n"
            "Published: 22\n"
            "Consumed: 0\n"
            "Send limit: unlimited\n"
            "Address: *\n"
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
            "00000016  00 7f 20 68 69 80                                 .. hi.          \n");

  IOBuffer buffer;
  ASSERT_TRUE(buffer.ReadFromString("0123456789"));
  buffer.SetSendLimit(7);
  ASSERT_TRUE(buffer.Ignore(1));
  // The start of 2 counts from the beginning of the storage, not from the first unread byte: with
  // 1 byte consumed it shows "234", where an unread offset would give "345".
  EXPECT_EQ(WithoutAddress(buffer.ToString(2, 3)),
            "Size: 4096\n"
            "Published: 10\n"
            "Consumed: 1\n"
            "Send limit: 6\n"
            "Address: *\n"
            "Limited to 3 bytes\n"
            "00000002  32 33 34                                          234             \n");
  IOBuffer empty;
  EXPECT_EQ(WithoutAddress(empty.ToString()),
            "Size: 0\nPublished: 0\nConsumed: 0\nSend limit: unlimited\nAddress: *\n");
}

TEST(IOBufferDeathTest, InitializeOnAUsedBufferAborts) {
  IOBuffer fresh;
  EXPECT_TRUE(fresh.Initialize(100));
  EXPECT_EQ(fresh.GetSize(), 4096u);
  // The statement runs in a child process, so the abort does not end this test run.
  EXPECT_DEATH(
      {
        IOBuffer used;
        used.ReadFromString("x");
        used.Initialize(10);
      },
      "");
}

}  // namespace
