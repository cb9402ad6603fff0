// Test helpers around other processes of a test: a database cluster of its
// own started with the fixture's script, and the service manager's
// notification socket as sd_notify finds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/testdatabase.h"

namespace qv::vdk::vdktest {

// A database cluster of its own (scripts/testpg with a state folder of the
// object), removed with the object.
class OwnCluster {
 public:
  OwnCluster();
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  bool Started() const { return started_ && !conn_.empty(); }
  const std::string& Conn() const { return conn_; }
  // Runs sql as the superuser on the test database of this cluster.
  bool Admin(const std::string& sql);
  // The same, returning the rows as texts (a failed statement throws).
  std::vector<qv::test::SqlRow> Query(const std::string& sql);
  std::string DataDirectory();
  // The postmaster and every process it started.
  std::vector<pid_t> ServerPids() const;
  // SIGSTOP / SIGCONT to every server process; the destructor resumes a
  // paused cluster before stopping it.
  bool Pause();
  void Resume();
  // A real stop of the server (its sessions ended, as at a fast shutdown)
  // and its start on the same port; the data stays.
  bool StopServer();
  bool StartServer();

 private:
  kwel::testsupport::TempDir state_;
  std::string script_;
  std::string conn_;
  std::string admin_;
  std::string cluster_;
  bool started_ = false;
  bool paused_ = false;
};

// Binds a Unix datagram socket and points NOTIFY_SOCKET at it (children
// inherit it); the destructor unsets it.
class NotifySocket {
 public:
  // name: part of the socket's path, unique within the test process.
  explicit NotifySocket(const std::string& name);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  // The next datagram, or "" when none came within the timeout.
  std::string Receive(std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace qv::vdk::vdktest
