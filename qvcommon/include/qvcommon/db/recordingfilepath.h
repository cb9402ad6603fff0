// Checks of outside input that becomes part of a container-file path: a path
// assembled from a "recordingFiles" row's "folder" and "file" columns, before
// the storage code writes to, moves or removes the file (a row must not be
// able to point a write or an unlink anywhere else), and a stream name from a
// request before it becomes part of a file name.
#pragma once

#include <regex>
#include <string>

#include "qvcommon/typeutils.h"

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

// The name form by which the recovery gives a container file found without
// its row to a camera: anywhere in the file name, the camera's MAC (12
// hexadecimal digits, optionally "-" and digits), "_", the channel (0, 2 or
// 3), "_", the stream type's name, "_", 13 digits and the extension.
// Captures: 1 MAC, 2 channel, 3 type name, 4 time, 5 extension.
const std::regex& RecordingFileNamePattern();

// True unless the camera has a MAC and the files of the stream (its name
// from the request) carry the recovery's name form with another MAC (the
// letter case aside: the recovery finds the camera in either) or a channel
// digit other than the stream's: such a name would give the camera's video
// to another camera, or to another channel, once its row is lost.
bool StreamNameFitsCamera(const std::string& stream_name, const std::string& mac, StreamChannel channel,
                          StreamType type);

}  // namespace qv
