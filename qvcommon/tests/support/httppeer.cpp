/*
 * Runs a small HTTP server on a loopback port that records requests and answers each as a script
 * decides, or stalls on purpose. One thread accepts connections and gives each its own thread,
 * which serves a single request. One mutex guards the script, the recorded requests, the thread
 * list and the stop flag, which ends both the accept loop and the stalled connections.
 */
#include "support/httppeer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qv::test {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Port 0 lets the system pick a free port. The acceptor listens once built, so clients may connect
// before the thread first accepts.
HttpPeer::HttpPeer() : acceptor_(io_context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread(&HttpPeer::AcceptLoop, this);
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a stalled connection cannot miss the notification between its
    // check and its sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Wakes the blocking accept; the loop sees the flag and ends.
  try {
    tcp::socket wake(io_context_);
    wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
  } catch (const std::exception&) {
  }
  // Joined first because this thread adds to connections_; afterwards the list is final.
  accept_thread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so the joins run without the mutex, which the connection threads need to finish.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) {
    connection.join();
  }
}

void HttpPeer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

std::string HttpPeer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<HttpPeer::Request> HttpPeer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t HttpPeer::RequestCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void HttpPeer::AcceptLoop() {
  for (;;) {
    tcp::socket socket(io_context_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // Locked only after accept returns, since holding the mutex while blocked would stall everyone
    // else. Testing stopping_ first keeps the wake-up connection from being served.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    if (!ec) {
      connections_.emplace_back(&HttpPeer::Serve, this, std::move(socket));
    }
  }
}

void HttpPeer::Serve(tcp::socket socket) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> message;
  http::read(socket, buffer, message, ec);
  if (ec) {
    return;
  }
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  for (const auto& field : message.base()) {
    request.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();

  Script script;
  {
    // Recorded before replying, so a client that has its answer finds its request counted. The
    // script is copied to run unlocked, so it may itself call SetScript or Requests.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    script = script_;
  }
  const Reply reply = script ? script(request) : Reply{404, "", Mode::kAnswer};

  auto hold = [&] {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
  };
  switch (reply.mode) {
    case Mode::kAnswer: {
      http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
      response.set(http::field::content_type, "application/json");
      response.body() = reply.body;
      // Derives Content-Length from the body, so it must follow the assignment.
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
    case Mode::kSilent:
      hold();
      break;
    case Mode::kStopMidBody: {
      // Announces 100 bytes more than it sends: a 20-byte body goes out under Content-Length 120,
      // leaving the client waiting for the rest.
      const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                               " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.body.size() + 100) + "\r\n\r\n" + reply.body;
      boost::asio::write(socket, boost::asio::buffer(head), ec);
      hold();
      break;
    }
  }
  socket.close(ec);
}

}  // namespace qv::test
