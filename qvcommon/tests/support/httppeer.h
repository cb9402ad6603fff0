// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, standing in
// for a service the library talks to. Every connection carries one request;
// the peer records it and answers what the test's script says: a reply, no
// answer at all, or a reply that stops in the middle of its body. Held
// connections stay open until the peer is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qv::test {

class HttpPeer {
 public:
  struct Request {
    std::string method;
    std::string target;
    unsigned version = 0;  // 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  enum class Mode { kAnswer, kSilent, kStopMidBody };
  struct Reply {
    unsigned status = 200;
    std::string body;
    Mode mode = Mode::kAnswer;
  };
  // Runs on the connection's thread, without the peer's lock.
  using Script = std::function<Reply(const Request&)>;

  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  void SetScript(Script script);
  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  std::vector<Request> Requests();
  size_t RequestCount();

 private:
  void AcceptLoop();
  void Serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread accept_thread_;
};

}  // namespace qv::test
