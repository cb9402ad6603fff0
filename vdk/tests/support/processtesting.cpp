/*
 * Runs a private PostgreSQL cluster through the fixture's script and receives service
 * notifications on a datagram socket. The script leaves its connection texts and cluster path in
 * files under the state folder, and the constructor reads them for later calls. Server processes
 * are found afresh through /proc each time, so pausing and resuming still work after a restart has
 * changed the pids. Neither constructor throws on a failed start or bind, so a test has to ask
 * Started() or Bound() first.
 */
#include "support/processtesting.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <pqxx/pqxx>

#include "support/vdktestsupport.h"

namespace qv::vdk::vdktest {

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Parent pid from /proc/<pid>/stat; the name field may hold spaces. A
// process that ends while its file is read fails the read with ESRCH, which
// an istreambuf_iterator throws; ReadText gives "" for it instead.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis is the one that ends the name, which may hold some itself: "42 (a) b) S
  // 7" gives state S and parent 7. Empty text from a vanished process ends in -1.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

}  // namespace

OwnCluster::OwnCluster() : state_("/tmp") {
  const std::string root = KWEL_SOURCE_ROOT;
  script_ = root + "/scripts/testpg";
  started_ =
      std::system((script_ + " start " + state_.Path() + "/pg " + root + "/db/schema.sql >/dev/null").c_str()) == 0;
  conn_ = Trimmed(ReadText(state_.Path() + "/pg/conninfo"));
  admin_ = Trimmed(ReadText(state_.Path() + "/pg/admin_conninfo"));
  cluster_ = Trimmed(ReadText(state_.Path() + "/pg/cluster"));
}

OwnCluster::~OwnCluster() {
  // Stopped processes would not act on a shutdown request until they are continued.
  Resume();
  (void)std::system((script_ + " stop " + state_.Path() + "/pg >/dev/null").c_str());
}

// The shell reads sql inside double quotes, so it must hold no double quote, dollar sign or
// backtick; Query passes such text unchanged.
bool OwnCluster::Admin(const std::string& sql) {
  const std::string command =
      "psql -X -q -v ON_ERROR_STOP=1 '" + admin_ + " dbname=orvia-vantor' -c \"" + sql + "\" >/dev/null";
  return std::system(command.c_str()) == 0;
}

std::vector<qv::test::SqlRow> OwnCluster::Query(const std::string& sql) {
  pqxx::connection conn(admin_ + " dbname=orvia-vantor");
  // Without a transaction block each statement takes effect by itself, and commands that
  // PostgreSQL refuses inside a block can run too.
  pqxx::nontransaction work(conn);
  std::vector<qv::test::SqlRow> rows;
  for (const auto& row : work.exec(sql)) {
    qv::test::SqlRow out;
    for (const auto& field : row) {
      out.push_back(field.is_null() ? std::nullopt : std::optional<std::string>(field.c_str()));
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

std::string OwnCluster::DataDirectory() {
  const std::string out = state_.Path() + "/data_directory";
  const std::string command = "psql -X -At '" + admin_ + "' -c 'SHOW data_directory' >" + out;
  return std::system(command.c_str()) == 0 ? Trimmed(ReadText(out)) : "";
}

std::vector<pid_t> OwnCluster::ServerPids() const {
  std::vector<pid_t> pids;
  // The first line of postmaster.pid is the postmaster's pid. It goes first in the result, which
  // Pause relies on; a file that cannot be read gives an empty list.
  std::ifstream in(cluster_ + "/data/postmaster.pid");
  pid_t postmaster = -1;
  if (!(in >> postmaster) || postmaster <= 0) return pids;
  pids.push_back(postmaster);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ParentOf(pid) == postmaster) pids.push_back(pid);
  }
  return pids;
}

bool OwnCluster::Pause() {
  const std::vector<pid_t> pids = ServerPids();
  if (pids.empty()) return false;
  paused_ = true;
  // The postmaster first, so that it starts no process that stays running.
  for (const pid_t pid : pids) ::kill(pid, SIGSTOP);
  // Listed again to catch a process that the postmaster started after the first listing but before
  // its own stop. A second SIGSTOP does nothing to a process already stopped.
  for (const pid_t pid : ServerPids()) ::kill(pid, SIGSTOP);
  return true;
}

void OwnCluster::Resume() {
  if (!paused_) return;
  paused_ = false;
  for (const pid_t pid : ServerPids()) ::kill(pid, SIGCONT);
}

bool OwnCluster::StopServer() {
  return std::system((script_ + " server-stop " + state_.Path() + "/pg").c_str()) == 0;
}

bool OwnCluster::StartServer() {
  return std::system((script_ + " server-start " + state_.Path() + "/pg").c_str()) == 0;
}

NotifySocket::NotifySocket(const std::string& name) {
  path_ = "/tmp/notify_" + std::to_string(::getpid()) + "_" + name;
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy adds no terminator; the zeroed address and the spare last byte supply it. On Linux this
  // leaves 107 bytes for the path, so name must be short.
  path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
}

NotifySocket::~NotifySocket() {
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
  char buffer[256];
  // One call takes one datagram, and whatever exceeds 256 bytes is discarded.
  const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

}  // namespace qv::vdk::vdktest
