// Fast file operations: preallocated container files, zeroing in place,
// in-kernel range copies, page-cache advice and whole-buffer writes. Free
// functions on the caller's thread; results are 32-bit result codes (0 or a
// negative code) unless said otherwise.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kwel::abstraction {

// New file of the given size, opened read-write (close-on-exec, truncated).
// Returns the descriptor or a negative result code; never leaves a
// descriptor open on failure. Falls back to writing zeros when the file
// system cannot allocate.
int FastAllocateFile(const std::string& path, uint64_t size, mode_t mode);

// The writing fallback of FastAllocateFile: zeros in 4 MiB pieces, then the
// descriptor back at offset 0.
int AllocateFileByWriting(const std::string& path, uint64_t size, mode_t mode);

// Zeroes [offset, offset + length) without changing the file size (negative
// offset: the current position; negative length: up to the end). Where the
// file system has no zero-range operation the zeros are written.
int32_t TryFastZeroFile(int fd, int64_t offset, int64_t length);

// Copies length bytes (negative: up to the source's end) from src at
// srcOffset to dst at dstOffset (negative: dst's current position) in the
// kernel; src's file position is not used.
int32_t SendFileRange(int dst, int64_t dstOffset, int src, int64_t srcOffset, int64_t length);

// As SendFileRange, through user space in 4 MiB pieces.
int32_t CopyFileRange(int dst, int64_t dstOffset, int src, int64_t srcOffset, int64_t length);

// Writes all length bytes; returns length, or -1 with errno set.
int64_t WriteAll(int fd, const void* data, uint64_t length);

int32_t AdviseSequential(int fd, uint64_t offset, uint64_t length);
int32_t AdviseNormal(int fd, uint64_t offset, uint64_t length);
int32_t AdviseRandom(int fd, uint64_t offset, uint64_t length);
// Drops the range from the page cache; length 0 asks nothing.
int32_t DropCacheRange(int fd, uint64_t offset, uint64_t length);
// Drops the whole file from the page cache and marks it as not to be reused.
int32_t DropFileCache(int fd);

// Sends SIGABRT to the thread; the system's result (0 or an error number).
int AbortThread(pthread_t thread);

}  // namespace kwel::abstraction
