// A directory whose files answer chosen operations with an error, as a
// failing disk or a volume remounted read-only answers them: the passthrough
// file system kwel_abstraction_faultyfs mounted over a backing directory
// (FUSE).
// Mounting needs root and /dev/fuse; Make says why when it cannot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kwel::testsupport {

class FaultyVolume {
 public:
  // kReadOpen: the opens that read, not the write-only ones (a file lock's).
  enum class Op { kRead, kWrite, kOpen, kReadOpen };

  // Mounts over mount_point (created when missing, and empty) the files of
  // backing (created when missing); null with the reason when it cannot.
  static std::unique_ptr<FaultyVolume> Make(const std::string& backing, const std::string& mount_point,
                                            std::string& why_not);
  // Unmounts and ends the server; the backing files stay.
  ~FaultyVolume();
  FaultyVolume(const FaultyVolume&) = delete;
  FaultyVolume& operator=(const FaultyVolume&) = delete;

  const std::string& MountPoint() const { return mount_point_; }
  // From now on, op on the file at path (under the mount point) fails with
  // error (an errno); false when the server refused the rule.
  bool Fail(Op op, int error, const std::string& path);
  // From now on, the reads of the file that touch the bytes [offset,
  // offset + length) fail with error, as a bad sector fails them; the other
  // bytes read as they are.
  bool FailReads(int error, const std::string& path, int64_t offset, int64_t length);
  // Every operation succeeds again.
  bool Clear();
  // Operations failed by a rule so far.
  uint64_t Answered() const;

 private:
  FaultyVolume() = default;
  bool Control(const std::string& command);
  // The path as the server names it, from the root of the mount.
  std::string Relative(const std::string& path) const;

  std::string mount_point_;
  pid_t pid_ = -1;
};

}  // namespace kwel::testsupport
