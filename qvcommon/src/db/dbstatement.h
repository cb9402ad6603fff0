// What the statement methods of qv::Db share: the parameter list of one
// statement, the head of their log lines and the row helpers. Private to
// src/db.
//
// A statement method lives in the source file of its tables and follows one
// pattern:
//
//   DbError Db::IsFileActive(const std::string& file_id, bool& active, const std::string& log_prefix) {
//     try {
//       const pqxx::result r = ExecPrepared("is_file_active", "SELECT active FROM ... WHERE \"id\" = $1",
//                                           DbParams().Add(file_id), "IsFileActive", log_prefix);
//       ... read rows with DbField(row, "cameraId") / FieldOr ...
//       return DbError::SUCCESS;
//     } catch (const std::exception& e) {
//       return HandleDbError(e, "IsFileActive", log_prefix);
//     }
//   }
//
// There is no central list of statements: ExecPrepared prepares an id on
// first use per connection and refuses an id that comes with a second SQL
// text, so a variant needs an id of its own (base id plus fixed suffixes).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "qvcommon/typeutils.h"

namespace qv {

// Parameters $1, $2, ... of one statement, each as text or NULL, handed to
// the library as a dynamic parameter list. Values are never spliced into SQL.
class DbParams {
 public:
  DbParams& Add(const std::string& text);
  DbParams& Add(const char* text);
  DbParams& Add(int64_t value);
  DbParams& Add(int32_t value);
  DbParams& Add(uint32_t value);
  // Passed bit for bit as a signed 64-bit number.
  DbParams& Add(uint64_t value);
  DbParams& Add(bool value);
  DbParams& AddNull();
  // NULL when the text is empty.
  DbParams& AddOptional(const std::string& text);
  // A text[] literal of the texts, each quoted, for "= ANY($n::text[])".
  DbParams& AddTextArray(const std::set<std::string>& texts);
  // Through StreamChannelToInt / StreamTypeName.
  DbParams& Add(StreamChannel channel);
  DbParams& Add(StreamType type);

  size_t Size() const { return values_.size(); }
  const std::vector<std::optional<std::string>>& Values() const { return values_; }
  // Values separated by ", ", NULL as "NULL", for the trace lines.
  std::string ToString() const;

 private:
  std::vector<std::optional<std::string>> values_;
};

// "[prefix] " (when not empty), the marker, "Db::" and the method, a blank.
std::string DbLineHead(const std::string& prefix, const char* marker, const char* method);

// Joins a row's "folder" and "file" as path elements, in generic form: a "/"
// between them unless the folder is empty or ends in "/"; an absolute file
// name stands alone.
std::string JoinFolderAndFile(const std::string& folder, const std::string& file);
// The parent directory and the last element of a path, in generic form; a
// path without a directory gives an empty folder.
void SplitPath(const std::string& path, std::string& folder, std::string& file);

// The field of a column by name. The library looks names up as SQL
// identifiers, which folds unquoted ones to lower case: camelCase columns
// ("cameraId") are only found quoted, so every name is quoted here.
inline pqxx::field DbField(const pqxx::row& row, const std::string& column) {
  std::string quoted = "\"";
  for (char c : column) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return row[quoted];
}

// The field's value, or fallback when it is NULL.
template <typename T>
T FieldOr(const pqxx::field& field, T fallback) {
  return field.is_null() ? fallback : field.as<T>();
}

}  // namespace qv

// One log line of a Db method: KWEL_DB_LOG(LOG_LEVEL_WARNING, prefix, "", "DeleteFile") << "...";
#define KWEL_DB_LOG(level, prefix, marker, method) KWEL_LOG(level) << ::qv::DbLineHead((prefix), (marker), (method))
