// Checks of outside input that becomes part of a container-file path: a path
// assembled from a "recordingFiles" row's "folder" and "file" columns, before
// the storage code writes to, moves or removes the file (a row must not be
// able to point a write or an unlink anywhere else), and a stream name from a
// request before it becomes part of a file name.
#pragma once

#include <string>

namespace qv {

// True only when path is absolute and already in normal form (no ".", ".."
// or empty elements, no trailing "/"), names a file ending in ".tzr" with a
// non-empty stem, and lies below root (an absolute directory; a trailing "/"
// on it is ignored). "/srv1/a.tzr" is not below "/srv".
bool IsRecordingFilePathUnder(const std::string& path, const std::string& root);

// True when a stream name from a request may become part of a recording
// file name: empty, or at most 128 bytes without "/", "..", NUL or any other
// control character. A refused name is refused, never cleaned up.
bool IsValidStreamName(const std::string& name);

}  // namespace qv
