// Check of a container-file path assembled from a "recordingFiles" row's
// "folder" and "file" columns, before the storage code writes to, moves or
// removes the file: the database is outside input, and a row must not be
// able to point a write or an unlink anywhere else.
#pragma once

#include <string>

namespace qv {

// True only when path is absolute and already in normal form (no ".", ".."
// or empty elements, no trailing "/"), names a file ending in ".tzr" with a
// non-empty stem, and lies below root (an absolute directory; a trailing "/"
// on it is ignored). "/srv1/a.tzr" is not below "/srv".
bool IsRecordingFilePathUnder(const std::string& path, const std::string& root);

}  // namespace qv
