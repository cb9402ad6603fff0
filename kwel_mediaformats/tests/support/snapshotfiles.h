#pragma once

// Saved-snapshot container files for the block scanner and defragmenter
// tests: JPEGs made by ffmpeg at test time, written as the snapshot helper
// writes them (snapshot metadata, clock sync, JPEG per snapshot, one
// partition per append) and appended into preallocated containers; and the
// snapshots read back with the container reader.

#include <cstdint>
#include <string>
#include <vector>

namespace kwel::mediaformats::testing {

using Bytes = std::vector<uint8_t>;

struct snapshot_t {
  int64_t wallClock = 0;  // epoch ms; also the JPEG's timestamp at 1000 Hz
  Bytes jpeg;
  std::string md5;
};

// `count` distinct JPEGs of a test pattern, made by /usr/bin/ffmpeg into dir.
std::vector<Bytes> MakeJpegs(const std::string& dir, int count, int width = 96, int height = 64);
std::string Md5Hex(const Bytes& bytes);

// The records of snapshots [from, to) as one partition, as the writer emits them.
Bytes SnapshotChunk(const std::vector<snapshot_t>& snapshots, size_t from, size_t to);
// Appends snapshots [from, to) to the container as a new partition (with
// newPartition false: into its last one) through a chunk file written into
// scratchDir; the append result.
int64_t AppendSnapshots(const std::string& container, const std::string& scratchDir,
                        const std::vector<snapshot_t>& snapshots, size_t from, size_t to, bool newPartition = true);

struct found_jpeg_t {
  int64_t wallClock = -1;
  std::string md5;
};

// Every JPEG the reader gives for the file, in file order; `failure` gets the
// reader's result code (0 when the file read to its end).
std::vector<found_jpeg_t> ReadJpegs(const std::string& path, int32_t& failure);

}  // namespace kwel::mediaformats::testing
