// Helpers for PostgreSQL connection strings, in keyword/value form
// ("host=/run/pg user=x") or URI form ("postgresql://user@host/db?k=v").
#pragma once

#include <string>

namespace qv {

// The connection string with a connect timeout of 5 s, unless it already
// names "connect_timeout=".
std::string AddConnectTimeout(const std::string& conn_str);

// The connection string with every password value replaced by asterisks, for
// log lines: keyword "password" in any case, quoted or not; the password of a
// URI's user info; a "password" parameter of a URI's query.
std::string MaskConnectionString(const std::string& conn_str);

}  // namespace qv
