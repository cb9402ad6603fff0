#include "kwel_abstraction/datasource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>

#include "datasourceinternal.h"
#include "kwel_abstraction/errors.h"
#include "support/tempdir.h"

namespace kwel::abstraction {
namespace {

using internal::DataSourceFile;
using internal::DataSourceMemory;
using internal::DataSourceMultiFile;
using testsupport::TempDir;

struct Releaser {
  void operator()(DataSource* s) const { DataSource::Release(s); }
};
using SourcePtr = std::unique_ptr<DataSource, Releaser>;

constexpr int32_t kOverflow = static_cast<int32_t>(0x8000004Bu);  // EOVERFLOW in module 0

// 0x01 .. 0x0A: big-endian reads give 0x01, 0x0203, 0x04050607, ...
const std::vector<uint8_t> kTen = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

struct KindCase {
  const char* name;
  // Makes a source over kTen; dir is scratch space for file kinds.
  std::function<DataSource*(const TempDir& dir)> make;
  int32_t typed_failure;  // first error of a typed read past the end
  bool peek_in_place;     // PeekBuffer with a null destination works
};

class DataSourceKindTest : public ::testing::TestWithParam<KindCase> {
 protected:
  TempDir dir_;
};

TEST_P(DataSourceKindTest, TypedReadsAreBigEndian) {
  SourcePtr s(GetParam().make(dir_));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetSize(), 10);
  EXPECT_EQ(s->ReadUI8(), 0x01);
  EXPECT_EQ(s->ReadUI16(), 0x0203);
  EXPECT_EQ(s->ReadUI32(), 0x04050607u);
  EXPECT_EQ(s->Cursor(), 7);
  s->Seek(1);
  EXPECT_EQ(s->ReadUI64(), 0x0203040506070809ull);
  EXPECT_FALSE(s->HasError());
  EXPECT_EQ(s->GetAvailable(), 1);
}

TEST_P(DataSourceKindTest, FailedTypedReadIsStickyAndKeepsFirstCode) {
  SourcePtr s(GetParam().make(dir_));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Seek(8), 8);
  EXPECT_EQ(s->ReadUI16(), 0x090A);  // reading exactly to the end succeeds
  EXPECT_EQ(s->Cursor(), 10);
  EXPECT_EQ(s->ReadUI8(), 0);
  EXPECT_TRUE(s->HasError());
  EXPECT_EQ(s->FirstError(), GetParam().typed_failure);
  EXPECT_EQ(s->Cursor(), 10);
  s->Seek(9);
  EXPECT_EQ(s->ReadUI32(), 0u);
  EXPECT_EQ(s->FirstError(), GetParam().typed_failure);
  // The flag does not stop later reads.
  s->Seek(0);
  EXPECT_EQ(s->ReadUI8(), 0x01);
  EXPECT_TRUE(s->HasError());
}

TEST_P(DataSourceKindTest, SeekClampsToSize) {
  SourcePtr s(GetParam().make(dir_));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Seek(-5), 0);
  EXPECT_EQ(s->Seek(110), 10);
  EXPECT_EQ(s->Seek(4), 4);
}

TEST_P(DataSourceKindTest, ReadBufferPastEndFailsAndCursorStays) {
  SourcePtr s(GetParam().make(dir_));
  ASSERT_TRUE(s);
  uint8_t out[10] = {};
  s->Seek(6);
  EXPECT_LT(s->ReadBuffer(out, 5), 0);
  EXPECT_EQ(s->Cursor(), 6);
  EXPECT_EQ(s->ReadBuffer(out, 4), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>({7, 8, 9, 10}));
  EXPECT_FALSE(s->HasError());  // raw reads never set the flag
}

TEST_P(DataSourceKindTest, PeekDoesNotMoveCursor) {
  SourcePtr s(GetParam().make(dir_));
  ASSERT_TRUE(s);
  s->Seek(2);
  uint8_t out[3] = {};
  int32_t error = -1;
  EXPECT_EQ(s->PeekBuffer(out, 7, 3, error), out);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>({8, 9, 10}));
  EXPECT_EQ(s->Cursor(), 2);
  EXPECT_EQ(s->ReadUI8(), 0x03);

  EXPECT_EQ(s->PeekBuffer(out, 8, 3, error), nullptr);
  EXPECT_EQ(error, errors::ABSTRACTION_ERR_INVALID_PARAMETERS);

  const uint8_t* in_place = s->PeekBuffer(nullptr, 1, 2, error);
  if (GetParam().peek_in_place) {
    ASSERT_NE(in_place, nullptr);
    EXPECT_EQ(in_place[0], 0x02);
    EXPECT_EQ(error, 0);
  } else {
    EXPECT_EQ(in_place, nullptr);
    EXPECT_EQ(error, errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
}

TEST_P(DataSourceKindTest, PutOnlyOnOwnedMemory) {
  SourcePtr s(GetParam().make(dir_));
  ASSERT_TRUE(s);
  const uint8_t byte = 0x55;
  SourcePtr other(DataSource::CreateMemory(4));
  const int64_t put = s->PutBuffer(&byte, 1);
  const int64_t put_source = s->PutDataSource(other.get(), 4);
  if (std::string(GetParam().name) == "Memory") {
    EXPECT_EQ(put, 1);
    EXPECT_EQ(put_source, 4);
    EXPECT_EQ(s->GetSize(), 15);
  } else {
    EXPECT_EQ(put, errors::ABSTRACTION_ERR_PUT_NOT_SUPPORTED);
    EXPECT_EQ(put_source, errors::ABSTRACTION_ERR_PUT_NOT_SUPPORTED);
    EXPECT_EQ(s->GetSize(), 10);
  }
}

DataSource* MakeMemory(const TempDir&) {
  DataSource* s = DataSource::CreateMemory(0);
  s->PutBuffer(kTen.data(), kTen.size());
  return s;
}

DataSource* MakeFile(const TempDir& dir) {
  int32_t error = 0;
  DataSource* s = DataSource::CreateFile(dir.WriteFile("ten", kTen), error);
  EXPECT_EQ(error, 0);
  return s;
}

// Split 3 + 0 + 7 so typed reads cross a file boundary and an empty file.
DataSource* MakeMultiFile(const TempDir& dir) {
  int32_t error = -1;
  DataSource* s = DataSource::CreateMultiFile(
      {dir.WriteFile("a", {kTen.begin(), kTen.begin() + 3}), dir.WriteFile("empty", {}),
       dir.WriteFile("b", {kTen.begin() + 3, kTen.end()})},
      error);
  EXPECT_EQ(error, 0);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DataSourceKindTest,
    ::testing::Values(
        KindCase{"ConstMemory", [](const TempDir&) { int32_t e = 0; return DataSource::GetInstance(kTen.data(), kTen.size(), e); },
                 kOverflow, true},
        KindCase{"Memory", MakeMemory, kOverflow, true},
        KindCase{"File", MakeFile, errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE, false},
        // The multi-file kind reports the error of its raw read.
        KindCase{"MultiFile", MakeMultiFile, errors::ABSTRACTION_ERR_INVALID_PARAMETERS, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataSourceMemoryTest, CreateMemoryHoldsZerosUntilCleared) {
  SourcePtr s(DataSource::CreateMemory(2048));
  auto* memory = static_cast<DataSourceMemory*>(s.get());
  EXPECT_EQ(s->GetSize(), 2048);
  int32_t error = 0;
  const uint8_t* bytes = s->PeekBuffer(nullptr, 0, 2048, error);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::accumulate(bytes, bytes + 2048, 0), 0);
  s->Clear();
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(s->PutBuffer(abc, 3), 3);
  EXPECT_EQ(s->GetSize(), 3);
  EXPECT_EQ(memory->Capacity(), 2048);

  SourcePtr empty(DataSource::CreateMemory(-1));
  EXPECT_EQ(empty->GetSize(), 0);
  EXPECT_EQ(static_cast<DataSourceMemory*>(empty.get())->Capacity(), 0);
}

TEST(DataSourceMemoryTest, FullBufferGrowsInWholeSteps) {
  SourcePtr s(DataSource::CreateMemory(2048));
  const uint8_t one = 7;
  EXPECT_EQ(s->PutBuffer(&one, 1), 1);
  EXPECT_EQ(static_cast<DataSourceMemory*>(s.get())->Capacity(), 65536);
  EXPECT_EQ(s->GetSize(), 2049);
  s->Seek(2048);
  EXPECT_EQ(s->ReadUI8(), 7);
}

struct GrowthCase {
  int64_t capacity;
  int64_t size;
  uint64_t n;
  int64_t expected;
};

TEST(DataSourceMemoryTest, GrowthRule) {
  const std::vector<GrowthCase> cases = {
      {2048, 2048, 1, 65536},                 // max(3072, 2049) rounded down to 0, plus 64 KiB
      {65536, 60000, 5536, 65536},            // fits exactly: unchanged
      {65536, 65536, 1, 131072},              // 1.5x = 98304 -> 65536 + 65536
      {0, 0, 200000, 262144},                 // size + n wins: 196608 + 65536
      {0, 0, 0x80000010ull, 0x80010000ll},    // a count of 2^31 and more is grown for in full
  };
  for (const GrowthCase& c : cases) {
    EXPECT_EQ(DataSourceMemory::GrownCapacity(c.capacity, c.size, c.n), c.expected)
        << c.capacity << " " << c.size << " " << c.n;
  }
}

TEST(DataSourceMemoryTest, PutDataSourceAppendsAtEndAndAdvancesOther) {
  const std::vector<uint8_t> src_bytes(100000, 0x5A);
  int32_t e = 0;
  SourcePtr other(DataSource::GetInstance(src_bytes.data(), src_bytes.size(), e));
  other->Seek(10);
  SourcePtr s(DataSource::CreateMemory(0));
  const uint8_t head[] = {1, 2};
  s->PutBuffer(head, 2);
  s->Seek(1);  // appends go to the end, not the cursor
  EXPECT_EQ(s->PutDataSource(other.get(), 5), 5);
  EXPECT_EQ(other->Cursor(), 15);
  // More than the free room and more than the other holds: takes what is left.
  EXPECT_EQ(s->PutDataSource(other.get(), 1 << 30), 99985);
  EXPECT_EQ(other->GetAvailable(), 0);
  EXPECT_EQ(s->GetSize(), 2 + 5 + 99985);
  EXPECT_EQ(s->Cursor(), 1);
  EXPECT_EQ(s->ReadUI16(), 0x025A);
  EXPECT_EQ(s->PutDataSource(other.get(), 10), 0);
}

struct CompactCase {
  int64_t size;
  int64_t cursor;
  int64_t unread;
  int64_t size_after;
  int64_t cursor_after;
};

TEST(DataSourceMemoryTest, CompactMovesOnlyWithoutOverlap) {
  const std::vector<CompactCase> cases = {
      {10, 6, 4, 4, 0},   // 4 unread behind a cursor of 6: moved
      {10, 5, 5, 5, 0},   // equal: moved
      {10, 3, 7, 10, 3},  // would overlap: left in place
      {10, 10, 0, 0, 0},  // all read
  };
  for (const CompactCase& c : cases) {
    SourcePtr s(DataSource::CreateMemory(0));
    std::vector<uint8_t> bytes(static_cast<size_t>(c.size));
    std::iota(bytes.begin(), bytes.end(), 0);
    s->PutBuffer(bytes.data(), bytes.size());
    s->Seek(c.cursor);
    EXPECT_EQ(s->Compact(), c.unread);
    EXPECT_EQ(s->GetSize(), c.size_after);
    EXPECT_EQ(s->Cursor(), c.cursor_after);
    if (c.unread > 0) {
      EXPECT_EQ(s->ReadUI8(), c.cursor);  // the first unread byte is next
    }
  }
}

TEST(DataSourceFileTest, OpenFailuresGiveNullAndCode) {
  TempDir dir;
  int32_t error = 0;
  EXPECT_EQ(DataSource::CreateFile(dir.File("missing"), error), nullptr);
  EXPECT_EQ(error, static_cast<int32_t>(0x80000002u));
  EXPECT_EQ(DataSource::OpenFile("", 0, error), nullptr);
  EXPECT_EQ(error, errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
}

TEST(DataSourceFileTest, SizeIsMeasuredAtOpenButReadsSeeAppendedBytes) {
  TempDir dir;
  const std::string path = dir.WriteFile("grow", {1, 2, 3, 4});
  int32_t error = 0;
  SourcePtr s(DataSource::CreateFile(path, error));
  ASSERT_TRUE(s);
  FILE* f = std::fopen(path.c_str(), "ab");
  std::fputc(5, f);
  std::fclose(f);
  EXPECT_EQ(s->GetSize(), 4);
  EXPECT_EQ(s->Seek(100), 4);
  EXPECT_EQ(s->ReadUI8(), 5);
  EXPECT_FALSE(s->HasError());
}

TEST(DataSourceFileTest, CacheDropKeepsReadsCorrect) {
  TempDir dir;
  std::vector<uint8_t> bytes(static_cast<size_t>(internal::DataSourceFile::kCacheDropStep) + 8192);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  int32_t error = 0;
  SourcePtr s(DataSource::CreateFile(dir.WriteFile("big", bytes), error));
  ASSERT_TRUE(s);
  s->EnableSequentialReadAndCacheDrop();
  std::vector<uint8_t> out(bytes.size());
  const size_t half = out.size() / 2;
  ASSERT_EQ(s->ReadBuffer(out.data(), half), static_cast<int64_t>(half));
  ASSERT_EQ(s->ReadBuffer(out.data() + half, out.size() - half), static_cast<int64_t>(out.size() - half));
  EXPECT_EQ(out, bytes);
  s->Seek(0);  // backwards after a drop
  EXPECT_EQ(s->ReadUI32(), 0x00070E15u);
  s->EnableCacheDrop(false);
}


std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return bytes;
}

// Bytes that differ from their neighbours and from a shifted copy, so a read
// served from the wrong place shows.
std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  return bytes;
}

uint64_t BigEndianAt(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

void AppendToFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

SourcePtr OpenWithBlock(const std::string& path, size_t capacity) {
  int32_t error = 0;
  SourcePtr s(DataSourceFile::Open(path, error, capacity));
  EXPECT_EQ(error, 0);
  return s;
}

struct BlockCase {
  const char* name;
  const char* base;  // file system of the file
  size_t capacity;   // read-ahead block
  size_t file_size;
};

class DataSourceFileBlockTest : public ::testing::TestWithParam<BlockCase> {};

// Reads of every width at offsets around the block edges, the direct-read
// threshold and the end of the file all return the file's bytes; reads that
// run past the end fail, leave the cursor and (typed) set the sticky code.
TEST_P(DataSourceFileBlockTest, ReadsAcrossBlockEdgesAndEndReturnFileBytes) {
  const BlockCase& c = GetParam();
  TempDir dir(c.base);
  const auto bytes = Noise(c.file_size, 7);
  SourcePtr s = OpenWithBlock(dir.WriteFile("f", bytes), c.capacity);
  ASSERT_TRUE(s);
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t block = static_cast<int64_t>(c.capacity);
  std::vector<int64_t> offsets = {0, 1, block / 16 - 3, block / 2 - 1, block - 5, block - 1, block, block + 3,
                                  2 * block - 2, size - 9, size - 4, size - 1, size};
  const std::vector<uint64_t> lengths = {1, 3, 8, static_cast<uint64_t>(block / 2 - 1),
                                         static_cast<uint64_t>(block / 2), static_cast<uint64_t>(block + 7)};
  std::vector<uint8_t> out;
  for (int64_t at : offsets) {
    if (at < 0 || at > size) continue;
    for (uint64_t n : lengths) {
      SCOPED_TRACE(::testing::Message() << "offset " << at << " length " << n);
      ASSERT_EQ(s->Seek(at), at);
      out.assign(n, 0);
      const int64_t got = s->ReadBuffer(out.data(), n);
      if (static_cast<uint64_t>(size - at) >= n) {
        ASSERT_EQ(got, static_cast<int64_t>(n));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + at));
        EXPECT_EQ(s->Cursor(), at + static_cast<int64_t>(n));
      } else {
        EXPECT_EQ(got, errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
        EXPECT_EQ(s->Cursor(), at);
      }
      // A peek elsewhere neither moves the cursor nor disturbs the block.
      int32_t error = -1;
      uint8_t peeked[4];
      ASSERT_NE(s->PeekBuffer(peeked, 0, 4, error), nullptr);
      EXPECT_TRUE(std::equal(peeked, peeked + 4, bytes.begin()));
      for (size_t width : {1u, 2u, 4u, 8u}) {
        const int64_t before = s->Cursor();
        uint64_t value = 0;
        switch (width) {
          case 1: value = s->ReadUI8(); break;
          case 2: value = s->ReadUI16(); break;
          case 4: value = s->ReadUI32(); break;
          default: value = s->ReadUI64(); break;
        }
        if (before + static_cast<int64_t>(width) <= size) {
          EXPECT_EQ(value, BigEndianAt(bytes, static_cast<size_t>(before), width)) << "width " << width;
        } else {
          EXPECT_EQ(value, 0u);
          EXPECT_EQ(s->Cursor(), before);
        }
      }
    }
  }
  // Only the reads past the end failed, with the code of the first one.
  EXPECT_TRUE(s->HasError());
  EXPECT_EQ(s->FirstError(), errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, DataSourceFileBlockTest,
    ::testing::Values(BlockCase{"Tiny", "/tmp", 64, 1000}, BlockCase{"SmallOnTmpfs", "/dev/shm", 1024, 5000},
                      BlockCase{"DefaultBlock", "/tmp", DataSourceFile::kReadBlockSize,
                                3 * DataSourceFile::kReadBlockSize + 1234}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataSourceFileTest, BytesAppendedAfterAShortReadAreReadFresh) {
  TempDir dir;
  const auto first = Noise(100, 1);
  const auto more = Noise(50, 2);
  auto all = first;
  all.insert(all.end(), more.begin(), more.end());
  const std::string path = dir.WriteFile("growing", first);
  SourcePtr s = OpenWithBlock(path, 1024);
  ASSERT_TRUE(s);
  std::vector<uint8_t> out(10);
  ASSERT_EQ(s->Seek(90), 90);
  ASSERT_EQ(s->ReadBuffer(out.data(), 10), 10);  // the block now ends where the file did
  s->Seek(95);
  EXPECT_EQ(s->ReadBuffer(out.data(), 10), errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);

  AppendToFile(path, more);
  // The size stays as measured at open, but reads see the appended bytes:
  // one that straddles the old end, and typed reads behind it.
  ASSERT_EQ(s->Seek(95), 95);
  ASSERT_EQ(s->ReadBuffer(out.data(), 10), 10);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin() + 95));
  EXPECT_EQ(s->ReadUI32(), BigEndianAt(all, 105, 4));
  EXPECT_EQ(s->GetSize(), 100);
  EXPECT_FALSE(s->HasError());
}

// How much the file is asked for follows how it is read: payloads read in
// order take few long reads; a walk over record headers, or jumps between
// partitions, take one short read per stop instead of one per field.
TEST(DataSourceFileTest, FillsFollowTheReadingPattern) {
  TempDir dir;
  constexpr size_t kCapacity = DataSourceFile::kReadBlockSize;
  const auto bytes = Noise(8 * kCapacity, 3);
  SourcePtr s = OpenWithBlock(dir.WriteFile("scan", bytes), kCapacity);
  auto* file = static_cast<DataSourceFile*>(s.get());

  // Everything in order, in record-sized pieces with typed fields between.
  std::vector<uint8_t> out(3000);
  for (size_t at = 0; at + out.size() + 8 <= bytes.size(); at += out.size() + 8) {
    ASSERT_EQ(s->ReadUI64(), BigEndianAt(bytes, at, 8));
    ASSERT_EQ(s->ReadBuffer(out.data(), out.size()), static_cast<int64_t>(out.size()));
    ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8)));
  }
  // The fill doubles from a page to the whole block: 6 steps, then 7 or 8
  // whole blocks.
  EXPECT_LE(file->SystemReads(), 6u + 9u);
  EXPECT_LE(file->BytesFetched(), bytes.size() + kCapacity);

  // Record headers only, the payloads skipped: one page-sized read each.
  constexpr size_t kRecord = 20000;
  uint64_t reads = file->SystemReads();
  uint64_t fetched = file->BytesFetched();
  size_t records = 0;
  for (size_t at = 0; at + 64 <= bytes.size(); at += kRecord, ++records) {
    ASSERT_EQ(s->Seek(static_cast<int64_t>(at)), static_cast<int64_t>(at));
    ASSERT_EQ(s->ReadUI32(), BigEndianAt(bytes, at, 4));
    ASSERT_EQ(s->ReadUI16(), BigEndianAt(bytes, at + 4, 2));
    ASSERT_EQ(s->ReadUI64(), BigEndianAt(bytes, at + 6, 8));
  }
  EXPECT_LE(file->SystemReads() - reads, records);
  EXPECT_LE(file->BytesFetched() - fetched, records * 2 * 4096);

  // Jumps far apart, backwards: one short read each.
  reads = file->SystemReads();
  fetched = file->BytesFetched();
  for (size_t i = 0; i < 7; ++i) {
    const int64_t at = static_cast<int64_t>((7 - i) * kCapacity + 17);
    ASSERT_EQ(s->Seek(at), at);
    EXPECT_EQ(s->ReadUI64(), BigEndianAt(bytes, static_cast<size_t>(at), 8));
  }
  EXPECT_EQ(file->SystemReads() - reads, 7u);
  EXPECT_LE(file->BytesFetched() - fetched, 7u * 4096);

  // A payload of half a block or more goes straight to the caller.
  std::vector<uint8_t> payload(kCapacity / 2);
  s->Seek(100);
  reads = file->SystemReads();
  ASSERT_EQ(s->ReadBuffer(payload.data(), payload.size()), static_cast<int64_t>(payload.size()));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + 100));
  EXPECT_LE(file->SystemReads() - reads, 2u);
  EXPECT_FALSE(s->HasError());
}

// Payloads lent from the block stay as the file had them while they are
// kept, however far reading goes on; a fill then takes another block, and
// blocks given back are used again instead of new ones.
TEST(DataSourceFileTest, LentBytesStayValidWhileKeptAndBlocksGivenBackAreReused) {
  TempDir dir;
  constexpr size_t kCapacity = 4096;
  const auto bytes = Noise(40 * kCapacity, 5);
  SourcePtr s = OpenWithBlock(dir.WriteFile("lend", bytes), kCapacity);
  auto* file = static_cast<DataSourceFile*>(s.get());
  struct lent_t {
    const uint8_t* data;
    size_t at;
    size_t size;
    std::shared_ptr<const void> keep;
  };
  std::vector<lent_t> kept;
  size_t at = 0;
  size_t most_kept_blocks = 0;
  for (size_t record = 0; at + 8 + kCapacity / 2 <= bytes.size(); ++record) {
    ASSERT_EQ(s->ReadUI64(), BigEndianAt(bytes, at, 8));
    at += 8;
    // Sizes up to just under half a block, so payloads straddle block ends.
    const size_t size = 1 + (record * 733) % (kCapacity / 2 - 1);
    std::shared_ptr<const void> keep;
    const uint8_t* data = s->LendBuffer(size, keep);
    ASSERT_NE(data, nullptr) << at;
    ASSERT_TRUE(keep);
    EXPECT_EQ(s->Cursor(), static_cast<int64_t>(at + size));
    kept.push_back({data, at, size, std::move(keep)});
    at += size;
    // A batch of payloads is kept, then given back at once.
    if (kept.size() == 10) {
      std::vector<const void*> blocks;
      for (const lent_t& l : kept) {
        ASSERT_TRUE(std::equal(l.data, l.data + l.size, bytes.begin() + static_cast<std::ptrdiff_t>(l.at))) << l.at;
        if (std::find(blocks.begin(), blocks.end(), l.keep.get()) == blocks.end()) blocks.push_back(l.keep.get());
      }
      most_kept_blocks = std::max(most_kept_blocks, blocks.size());
      kept.clear();
    }
  }
  EXPECT_GT(most_kept_blocks, 1u);
  EXPECT_LE(file->BlocksAllocated(), most_kept_blocks + 1);
  EXPECT_FALSE(s->HasError());
  // Every byte was fetched about once: bytes a fill finds in the last block
  // move over instead of being read again.
  EXPECT_LE(file->BytesFetched(), at + 2 * kCapacity);

  std::shared_ptr<const void> keep;
  ASSERT_EQ(s->Seek(0), 0);
  EXPECT_EQ(s->LendBuffer(0, keep), nullptr);
  EXPECT_FALSE(keep);
  EXPECT_EQ(s->Cursor(), 0);

  // Reads of half a block or more, which ReadBuffer makes straight into the
  // caller's memory, are lent from buffers of their own; one given back is
  // used again.
  const size_t blocks = file->BlocksAllocated();
  std::vector<const uint8_t*> seen;
  for (const size_t size : {kCapacity / 2, 3 * kCapacity, kCapacity + 1}) {
    const int64_t from = s->Cursor();
    std::shared_ptr<const void> other;
    const uint8_t* data = s->LendBuffer(size, keep);
    ASSERT_NE(data, nullptr) << size;
    EXPECT_TRUE(std::equal(data, data + size, bytes.begin() + from)) << size;
    EXPECT_EQ(s->Cursor(), from + static_cast<int64_t>(size));
    // While it is kept, the next large read goes elsewhere.
    const uint8_t* next = s->LendBuffer(kCapacity, other);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, data);
    EXPECT_TRUE(std::equal(next, next + kCapacity, bytes.begin() + from + static_cast<int64_t>(size)));
    EXPECT_TRUE(std::equal(data, data + size, bytes.begin() + from)) << size;
    seen.push_back(data);
  }
  EXPECT_EQ(seen[2], seen[0]) << "the first buffer, given back and large enough, is used again";
  EXPECT_EQ(file->BlocksAllocated(), blocks);
  EXPECT_FALSE(s->HasError());
}

// Bytes the file cannot give are not lent and the cursor stays, so the
// caller's ReadBuffer gives the failure; bytes appended since are lent.
TEST(DataSourceFileTest, LendingPastTheEndLendsNothingUntilTheFileGrows) {
  TempDir dir;
  const auto first = Noise(100, 1);
  const auto more = Noise(50, 2);
  auto all = first;
  all.insert(all.end(), more.begin(), more.end());
  const std::string path = dir.WriteFile("growing", first);
  SourcePtr s = OpenWithBlock(path, 1024);
  ASSERT_TRUE(s);
  std::shared_ptr<const void> keep;
  ASSERT_EQ(s->Seek(90), 90);
  EXPECT_EQ(s->LendBuffer(20, keep), nullptr);
  EXPECT_EQ(s->Cursor(), 90);
  EXPECT_EQ(s->LendBuffer(600, keep), nullptr) << "a large read";
  EXPECT_EQ(s->Cursor(), 90);
  uint8_t out[20];
  EXPECT_EQ(s->ReadBuffer(out, sizeof(out)), errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  EXPECT_FALSE(s->HasError()) << "a failed buffer read is not sticky";
  const uint8_t* lent = s->LendBuffer(10, keep);
  ASSERT_NE(lent, nullptr);
  EXPECT_TRUE(std::equal(lent, lent + 10, first.begin() + 90));

  AppendToFile(path, more);
  ASSERT_EQ(s->Seek(95), 95);
  lent = s->LendBuffer(30, keep);
  ASSERT_NE(lent, nullptr);
  EXPECT_TRUE(std::equal(lent, lent + 30, all.begin() + 95));
  EXPECT_EQ(s->Cursor(), 125);
}

TEST(DataSourceMultiFileTest, LendsOnlyWithinOneFileAndFailsOverToReadBuffer) {
  TempDir dir;
  constexpr int64_t kBig = 3 * static_cast<int64_t>(DataSourceFile::kReadBlockSize);
  const auto a = Noise(static_cast<size_t>(kBig), 30);
  const auto b = Noise(500, 31);
  auto all = a;
  all.insert(all.end(), b.begin(), b.end());
  const std::string path_a = dir.WriteFile("a", a);
  int32_t error = 0;
  SourcePtr s(DataSource::CreateMultiFile({path_a, dir.WriteFile("b", b)}, error));
  ASSERT_TRUE(s);
  std::shared_ptr<const void> keep;

  const uint8_t* lent = s->LendBuffer(100, keep);
  ASSERT_NE(lent, nullptr);
  EXPECT_TRUE(std::equal(lent, lent + 100, a.begin()));
  EXPECT_EQ(s->Cursor(), 100);
  // Up to the end of a file, or across it, the bytes are read.
  for (const int64_t at : {kBig - 100, kBig - 50}) {
    ASSERT_EQ(s->Seek(at), at);
    EXPECT_EQ(s->LendBuffer(100, keep), nullptr) << at;
    EXPECT_EQ(s->Cursor(), at);
    std::vector<uint8_t> out(100);
    ASSERT_EQ(s->ReadBuffer(out.data(), out.size()), 100) << at;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin() + at));
  }
  lent = s->LendBuffer(40, keep);
  ASSERT_NE(lent, nullptr);
  EXPECT_TRUE(std::equal(lent, lent + 40, all.begin() + kBig + 50));
  EXPECT_EQ(s->CurrentFileIndex(), 1);

  // In the part of a file lost since opening nothing is lent; ReadBuffer
  // says what happened.
  ASSERT_EQ(::truncate(path_a.c_str(), static_cast<off_t>(kBig / 2)), 0);
  const int64_t lost = kBig / 2 + 1000;
  ASSERT_EQ(s->Seek(lost), lost);
  EXPECT_EQ(s->LendBuffer(10, keep), nullptr);
  EXPECT_EQ(s->Cursor(), lost);
  uint8_t out[10];
  EXPECT_EQ(s->ReadBuffer(out, sizeof(out)), errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  ASSERT_EQ(s->Seek(10), 10);
  lent = s->LendBuffer(10, keep);
  ASSERT_NE(lent, nullptr);
  EXPECT_TRUE(std::equal(lent, lent + 10, a.begin() + 10));
}

TEST(DataSourceMultiFileTest, EmptyFilesAreSkippedAndIndexesFollowKeptFiles) {
  TempDir dir;
  const auto a = Pattern(100, 0);
  const auto b = Pattern(50, 100);
  int32_t error = -1;
  SourcePtr s(DataSource::CreateMultiFile(
      {dir.WriteFile("a", a), dir.WriteFile("zero", {}), dir.WriteFile("b", b)}, error));
  ASSERT_TRUE(s);
  EXPECT_EQ(error, 0);
  auto* multi = static_cast<DataSourceMultiFile*>(s.get());
  EXPECT_EQ(multi->KeptCount(), 2u);
  EXPECT_EQ(s->GetSize(), 150);
  EXPECT_EQ(multi->FileStart(1), 100);
  EXPECT_EQ(s->CurrentFileIndex(), 0);

  std::vector<uint8_t> out(120);
  ASSERT_EQ(s->ReadBuffer(out.data(), out.size()), 120);
  EXPECT_EQ(out, Pattern(120, 0));
  EXPECT_EQ(s->CurrentFileIndex(), 1);
  EXPECT_EQ(s->CurrentFileStart(), 100);

  s->Seek(10);
  EXPECT_EQ(s->CurrentFileIndex(), 0);
  EXPECT_EQ(s->Seek(100), 100);
  EXPECT_EQ(s->CurrentFileIndex(), 1);
  s->Seek(10);
  EXPECT_EQ(s->Seek(150), 150);
  EXPECT_EQ(s->CurrentFileIndex(), 0);  // the end of the stream matches no file

  // A read that ends exactly at a file's end moves on to the next file.
  s->Seek(0);
  ASSERT_EQ(s->ReadBuffer(out.data(), 100), 100);
  EXPECT_EQ(s->CurrentFileIndex(), 1);
  EXPECT_EQ(s->ReadUI8(), 100);
}

TEST(DataSourceMultiFileTest, KeepsSeventeenFilesOpenAroundCurrent) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<uint8_t> all;
  for (int i = 0; i < 20; ++i) {
    const auto bytes = Pattern(16, static_cast<uint8_t>(i * 16));
    all.insert(all.end(), bytes.begin(), bytes.end());
    paths.push_back(dir.WriteFile("f" + std::to_string(i), bytes));
  }
  int32_t error = 0;
  SourcePtr s(DataSource::CreateMultiFile(paths, 1, error));
  ASSERT_TRUE(s);
  auto* multi = static_cast<DataSourceMultiFile*>(s.get());
  EXPECT_FALSE(multi->IsOpen(0));  // nothing is opened before it is read

  std::vector<uint8_t> out(all.size() - 8);
  ASSERT_EQ(s->ReadBuffer(out.data(), out.size()), static_cast<int64_t>(out.size()));
  EXPECT_EQ(out, std::vector<uint8_t>(all.begin(), all.end() - 8));
  EXPECT_EQ(s->CurrentFileIndex(), 19);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(multi->IsOpen(i), i >= 11) << i;
  }
  // Going back reopens the early file and closes those far from it.
  uint8_t peeked[4];
  ASSERT_EQ(s->PeekBuffer(peeked, 0, 4, error), peeked);
  EXPECT_EQ(peeked[0], 0);
  EXPECT_EQ(s->Cursor(), static_cast<int64_t>(out.size()));
  EXPECT_EQ(s->ReadUI64(), 0x38393A3B3C3D3E3Full);
}

TEST(DataSourceMultiFileTest, CreationFailures) {
  TempDir dir;
  int32_t error = 0;
  EXPECT_EQ(DataSource::CreateMultiFile({}, error), nullptr);
  EXPECT_EQ(error, errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(DataSource::CreateMultiFile({dir.WriteFile("a", {1}), dir.File("missing")}, error), nullptr);
  EXPECT_EQ(error, static_cast<int32_t>(0x80000002u));
}

TEST(DataSourceMultiFileTest, FileShorterAtOpenEndsReadWithFailure) {
  TempDir dir;
  const std::string a = dir.WriteFile("a", Pattern(40, 0));
  int32_t error = 0;
  SourcePtr s(DataSource::CreateMultiFile({a, dir.WriteFile("b", Pattern(10, 40))}, error));
  ASSERT_TRUE(s);
  ASSERT_EQ(::truncate(a.c_str(), 20), 0);
  std::vector<uint8_t> out(45);
  EXPECT_LT(s->ReadBuffer(out.data(), out.size()), 0);
  EXPECT_LT(s->ReadBuffer(out.data(), 30), 0);
  EXPECT_EQ(s->Cursor(), 0);
  s->Seek(40);  // the second file is intact
  EXPECT_EQ(s->ReadUI8(), 40);
}

TEST(DataSourceMultiFileTest, ReadsAcrossFileBoundariesThroughTheBlocks) {
  TempDir dir;
  // Sizes around the default block, so reads cross block edges and file
  // boundaries together.
  const std::vector<size_t> sizes = {DataSourceFile::kReadBlockSize + 5, 3, DataSourceFile::kReadBlockSize / 2 + 1,
                                     DataSourceFile::kReadBlockSize * 2};
  std::vector<std::string> paths;
  std::vector<uint8_t> all;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto bytes = Noise(sizes[i], static_cast<uint32_t>(i + 10));
    all.insert(all.end(), bytes.begin(), bytes.end());
    paths.push_back(dir.WriteFile("m" + std::to_string(i), bytes));
  }
  int32_t error = 0;
  SourcePtr s(DataSource::CreateMultiFile(paths, error));
  ASSERT_TRUE(s);
  // Walk the whole stream in uneven steps, with typed reads in between.
  std::vector<uint8_t> out;
  size_t at = 0;
  size_t step = 1;
  while (at < all.size()) {
    const size_t n = std::min(step, all.size() - at);
    out.assign(n, 0);
    ASSERT_EQ(s->ReadBuffer(out.data(), n), static_cast<int64_t>(n)) << at;
    ASSERT_TRUE(std::equal(out.begin(), out.end(), all.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    at += n;
    if (at + 4 <= all.size()) {
      ASSERT_EQ(s->ReadUI32(), BigEndianAt(all, at, 4)) << at;
      at += 4;
    }
    step = step * 3 + 1;
    if (step > all.size() / 3) step = 2;
  }
  EXPECT_FALSE(s->HasError());
  EXPECT_EQ(s->Cursor(), static_cast<int64_t>(all.size()));
}

TEST(DataSourceMultiFileTest, FileShortenedAfterOpeningGivesShortReadPastItsNewEnd) {
  TempDir dir;
  constexpr size_t kBig = 3 * DataSourceFile::kReadBlockSize;
  const auto a = Noise(kBig, 20);
  const auto b = Noise(100, 21);
  const std::string path_a = dir.WriteFile("a", a);
  int32_t error = 0;
  SourcePtr s(DataSource::CreateMultiFile({path_a, dir.WriteFile("b", b)}, error));
  ASSERT_TRUE(s);
  uint8_t head[16];
  ASSERT_EQ(s->ReadBuffer(head, sizeof(head)), 16);  // file a is open now
  ASSERT_EQ(::truncate(path_a.c_str(), static_cast<off_t>(kBig / 2)), 0);

  // What is still there reads as before.
  const int64_t inside = static_cast<int64_t>(kBig / 4);
  ASSERT_EQ(s->Seek(inside), inside);
  EXPECT_EQ(s->ReadUI64(), BigEndianAt(a, static_cast<size_t>(inside), 8));
  // A read that spans into the next file finds a's end early.
  std::vector<uint8_t> out(200);
  const int64_t tail = static_cast<int64_t>(kBig - 100);
  ASSERT_EQ(s->Seek(tail), tail);
  EXPECT_EQ(s->ReadBuffer(out.data(), out.size()), errors::ABSTRACTION_ERR_SHORT_READ);
  EXPECT_EQ(s->Cursor(), tail);
  // One inside the lost part of a fails as a single file read would.
  EXPECT_EQ(s->ReadBuffer(out.data(), 50), errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  EXPECT_EQ(s->ReadUI32(), 0u);
  EXPECT_EQ(s->FirstError(), errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  // The next file is intact.
  ASSERT_EQ(s->Seek(static_cast<int64_t>(kBig)), static_cast<int64_t>(kBig));
  EXPECT_EQ(s->ReadUI32(), BigEndianAt(b, 0, 4));
}

}  // namespace
}  // namespace kwel::abstraction
