#include "db/connection.h"

#include <atomic>

#include "kwel_abstraction/log.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_INFO;

namespace {

std::atomic<uint32_t> g_next_connection_id{0};
std::atomic<int64_t> g_connection_count{0};

std::shared_ptr<pqxx::connection> Open(const std::string& conn_str) {
  auto conn = std::make_shared<pqxx::connection>(conn_str);
  // A broken connection stays broken: the pool replaces it, and a silent
  // reconnect would lose the prepared statements and the open transaction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  conn->inhibit_reactivation(true);
#pragma GCC diagnostic pop
  return conn;
}

}  // namespace

Connection::Connection(const std::string& conn_str) : id_(g_next_connection_id++), conn_(Open(conn_str)) {
  const int64_t count = ++g_connection_count;
  KWEL_LOG(LOG_LEVEL_INFO) << "    Connection::Connection conn=" << id_ << " cnt=" << count;
}

Connection::~Connection() {
  const int64_t count = --g_connection_count;
  KWEL_LOG(LOG_LEVEL_INFO) << "    Connection::~Connection conn=" << id_ << " cnt=" << count;
}

int64_t Connection::GetCount() { return g_connection_count.load(); }

bool Connection::IsOpen() {
  try {
    if (!conn_->is_open()) {
      return false;
    }
    pqxx::transaction<pqxx::read_committed, pqxx::read_only> probe(*conn_);
    probe.exec("SELECT 1;");
    probe.commit();
    return true;
  } catch (...) {
    return false;
  }
}

void Connection::Prepare(const std::string& id, const std::string& sql) {
  if (prepared_.count(id) != 0) {
    return;
  }
  conn_->prepare(id, sql);
  // The library would otherwise prepare on first execution; doing it here
  // makes a bad statement fail in Prepare, where callers expect it.
  conn_->prepare_now(id);
  prepared_.insert(id);
}

}  // namespace qv
