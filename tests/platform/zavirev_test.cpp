/*
 * Exercises the low-level support classes: strings, sorted and unsorted slot containers, 64-bit
 * and scaled integer arithmetic, memory moves and buffered or in-memory files. Each test builds
 * its own objects, so tests share no state, but steps within a test build on each other and their
 * order matters. Edge cases dominate: empty input, clipped ranges, failed allocations, overflow
 * and seeks outside the data. Two tests run a single call under `sweep::Inject` and then check
 * that the object still holds its old contents.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/system/memory.h"
#include "platform/zavirev/collections.h"
#include "platform/zavirev/file.h"
#include "platform/zavirev/qword.h"
#include "platform/zavirev/util.h"
#include "platform/zavirev/zstring.h"
#include "support/fault_inject.h"
#include "support/temp_dir.h"

TEST(CString, NullWhenEmptyAndRemoveAt) {
  CString empty;
  EXPECT_EQ(empty.m_pchData, nullptr);
  EXPECT_STREQ(empty.GetText(), "");
  CString fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull.m_pchData, nullptr);
  CString s("abcdef");
  s.RemoveAt(1, 2);
  EXPECT_STREQ(s.GetText(), "adef");
  s.RemoveAt(2, 100);  // clipped
  EXPECT_STREQ(s.GetText(), "ad");
  // Removing the last characters must bring back the null pointer, not leave an allocated empty
  // string.
  s.RemoveAt(0, 2);
  EXPECT_EQ(s.m_pchData, nullptr);
  CString copy("x");
  copy = CString("");
  EXPECT_EQ(copy.m_pchData, nullptr);
}

TEST(CString, AllocationFailureKeepsOldText) {
  CString s("old");
  sweep::Inject(1, [&] { EXPECT_EQ(s.SetText("new"), 0); });
  EXPECT_STREQ(s.GetText(), "old");
}

TEST(CPtrArray, InsertFindRemoveAndGrowth) {
  CPtrArray a(2, 0);
  for (SLOT i = 0; i < 1000; ++i) ASSERT_TRUE(a.InsertAt(a.GetCount(), i * 3));
  ASSERT_EQ(a.GetCount(), 1000);
  ASSERT_TRUE(a.InsertAt(0, -1));
  long idx = -1;
  EXPECT_TRUE(a.Find(30, &idx));
  // 30 was stored at index 10 (10 * 3), and the -1 inserted at the front moved it to 11.
  EXPECT_EQ(idx, 11);
  EXPECT_FALSE(a.Find(31, &idx));
  EXPECT_TRUE(a.Remove(-1));
  EXPECT_EQ(a.GetAt(0), 0);
  a.RemoveAt(10, 5000);  // clipped to the end
  EXPECT_EQ(a.GetCount(), 10);
  // With 10 elements, index 10 would still append; 11 would leave a hole, so it is refused.
  EXPECT_FALSE(a.InsertAt(11, 1));  // past the end
}

TEST(CPtrArray, FailedGrowthLeavesArrayUnchanged) {
  CPtrArray a(4, 4);
  for (SLOT i = 0; i < 4; ++i) ASSERT_TRUE(a.Add(i));
  // Four elements are in already; the fifth add fails here and must succeed once the injection is
  // over.
  EXPECT_TRUE(sweep::Inject(1, [&] { EXPECT_FALSE(a.Add(99)); }));
  ASSERT_EQ(a.GetCount(), 4);
  for (SLOT i = 0; i < 4; ++i) EXPECT_EQ(a.GetAt(i), i);
  EXPECT_TRUE(a.Add(99));
}

TEST(CPtrSet, AddIsIdempotent) {
  CPtrSet s;
  EXPECT_TRUE(s.Add(5));
  EXPECT_TRUE(s.Add(5));
  EXPECT_TRUE(s.Add(7));
  EXPECT_EQ(s.GetCount(), 2);
  EXPECT_TRUE(s.Contains(7));
  EXPECT_TRUE(s.Remove(5));
  EXPECT_FALSE(s.Contains(5));
}

TEST(CPtrToPtrDict, AddRefusesPresentKeySetReplaces) {
  CPtrToPtrDict d;
  EXPECT_TRUE(d.Add(10, 100));
  EXPECT_FALSE(d.Add(10, 200));
  SLOT v = 0;
  EXPECT_TRUE(d.Lookup(10, &v));
  EXPECT_EQ(v, 100);
  EXPECT_TRUE(d.Set(10, 300));
  EXPECT_TRUE(d.Lookup(10, &v));
  EXPECT_EQ(v, 300);
  for (SLOT k : {5, -3, 50, 7}) EXPECT_TRUE(d.Add(k, k * 2));
  // Index order is key order.
  SLOT prev = -1000;
  // Keys went in as 10, 5, -3, 50, 7 and must come out as -3, 5, 7, 10, 50. The starting value of
  // `prev` lies below them all.
  for (long i = 0; i < d.GetCount(); ++i) {
    SLOT k, val;
    d.GetAt(i, &k, &val);
    EXPECT_GT(k, prev);
    prev = k;
  }
  EXPECT_TRUE(d.Remove(-3));
  EXPECT_FALSE(d.Lookup(-3, &v));
  EXPECT_FALSE(d.Remove(-3));
}

TEST(Qword, OperationsAndRounding) {
  QWORD a = 10;
  AddQQ(a, 5);
  EXPECT_EQ(a, 15u);
  SubQD(a, 3);
  EXPECT_EQ(a, 12u);
  // The product, 51539607540, needs more than 32 bits, so a truncated multiplication would show
  // here.
  MulQD(a, 0xFFFFFFFFu);
  EXPECT_EQ(a, 12ull * 0xFFFFFFFFull);
  QWORD r;
  QWORD b = 17;
  // The quotient replaces the dividend and the remainder goes to the third argument: 17 / 5 leaves
  // 3 and 2.
  DivQQ(b, 5, r);
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(r, 2u);
  // Halves round up, also from an even quotient: 25 / 10 gives 3. With divisor ~0, adding half the
  // divisor before dividing would wrap around.
  struct Case {
    QWORD n, d, q;
  } cases[] = {{14, 4, 4}, {15, 10, 2},       {14, 10, 1},           {25, 10, 3},
               {7, 2, 4},  {~0ull, ~0ull, 1}, {~0ull - 1, ~0ull, 1}, {0, 9, 0}};
  for (auto c : cases) {
    QWORD x = c.n;
    DivRQQ(x, c.d);
    EXPECT_EQ(x, c.q) << c.n << "/" << c.d;
  }
  EXPECT_LT(CmpQQ(1, 2), 0);
  EXPECT_EQ(CmpQQ(2, 2), 0);
  // The comparison must be unsigned: as a signed value ~0 would be -1 and sort below 2.
  EXPECT_GT(CmpQQ(~0ull, 2), 0);
}

TEST(Util, MulDiv32RoundsHalvesAwayFromZero) {
  // 100000 * 100000 overflows 32 bits, so the intermediate product must be wider. A result that
  // doesn't fit, or a zero divisor, gives -1.
  struct Case {
    LONG a, b, c, r;
  } cases[] = {{5, 1, 2, 3},
               {-5, 1, 2, -3},
               {5, -1, 2, -3},
               {7, 1, 3, 2},
               {100000, 100000, 100000, 100000},
               {0x7FFFFFFF, 2, 2, 0x7FFFFFFF},
               {0x7FFFFFFF, 4, 2, -1},
               {1, 1, 0, -1}};
  for (auto c : cases) EXPECT_EQ(MulDiv32(c.a, c.b, c.c), c.r) << c.a << "*" << c.b << "/" << c.c;
}

TEST(Util, HMemMoveOverlapsBothWays) {
  char buf[] = "0123456789";
  // Destination above source: a plain forward byte copy would reread bytes it had just written and
  // yield "0101010789".
  HMemMove(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "0101234789");
  HMemMove(buf, buf + 3, 5);
  EXPECT_STREQ(buf, "1234734789");
}

TEST(Util, MakeExePathNameUsesModuleFolder) {
  char path[128];
  ASSERT_TRUE(
      MakeExePathName(reinterpret_cast<const void*>(&MulDiv32), path, sizeof path, "X.INI"));
  EXPECT_NE(std::strstr(path, "/X.INI"), nullptr);
  char tiny[8];
  // The folder, "/X.INI" and the terminator don't fit in 8 bytes; failure must leave an empty
  // string rather than a cut path.
  EXPECT_FALSE(
      MakeExePathName(reinterpret_cast<const void*>(&MulDiv32), tiny, sizeof tiny, "X.INI"));
  EXPECT_STREQ(tiny, "");
}

TEST(Files, BufDiskFileMixesReadsWritesAndSeeks) {
  TempDir dir;
  std::string path = dir.File("f.bin");
  CBufDiskFile f(16);
  ASSERT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeWrite));
  std::vector<char> data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  EXPECT_EQ(f.Write(data.data(), 100), 100u);
  EXPECT_EQ(f.GetPosition(), 100);
  EXPECT_EQ(f.Seek(10, CFile::begin), 10);
  char x = 'X';
  // Overwriting in the middle must not truncate: the end is still at 100 afterwards.
  EXPECT_EQ(f.Write(&x, 1), 1u);
  EXPECT_EQ(f.Seek(-1, CFile::begin), -1);
  EXPECT_EQ(f.Seek(0, CFile::end), 100);
  ASSERT_TRUE(f.Close());

  CBufDiskFile g(8);
  ASSERT_TRUE(g.Open(path.c_str(), CBufDiskFile::modeRead));
  char back[100];
  EXPECT_EQ(g.Read(back, 5), 5u);
  EXPECT_EQ(g.GetPosition(), 5);
  EXPECT_EQ(g.Read(back + 5, 95), 95u);
  EXPECT_EQ(back[10], 'X');
  EXPECT_EQ(back[99], 99);
  EXPECT_EQ(g.Read(back, 1), 0u);
  // Two back from the end at 100 is 98, so the next read of 10 gets just 2 bytes.
  EXPECT_EQ(g.Seek(-2, CFile::current), 98);
  EXPECT_EQ(g.Read(back, 10), 2u);
  EXPECT_FALSE(CBufDiskFile().Open((dir.Path() + "/none/x").c_str(), CBufDiskFile::modeRead));
}

TEST(Files, MemFileWriteLimit) {
  CMemFile f;
  f.SetWriteLimit(6);
  EXPECT_EQ(f.Write("abcd", 4), 4u);
  // Only two bytes remain below the limit of 6, so the write is cut short and reports what it
  // stored.
  EXPECT_EQ(f.Write("efgh", 4), 2u);
  EXPECT_EQ(f.GetSize(), 6u);
  EXPECT_EQ(f.Seek(0, CFile::begin), 0);
  char buf[8] = {};
  EXPECT_EQ(f.Read(buf, 8), 6u);
  EXPECT_STREQ(buf, "abcdef");
}

// A write after a seek past the end leaves zeros in the gap, also where the block had grown
// before (its room is not zero-filled) and where it grows by the write.
TEST(Files, MemFileGapAfterASeekPastTheEndReadsAsZeros) {
  {
    // Freed memory full of junk for the next file's blocks to be made from.
    const std::vector<char> junk(16384, 'j');
    CMemFile f;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.Write(junk.data(), 16384), 16384u);
  }
  CMemFile g;
  ASSERT_EQ(g.Write("a", 1), 1u);
  ASSERT_EQ(g.Seek(3000, CFile::begin), 3000);
  ASSERT_EQ(g.Write("b", 1), 1u);
  ASSERT_EQ(g.Seek(9000, CFile::begin), 9000);
  ASSERT_EQ(g.Write("c", 1), 1u);
  ASSERT_EQ(g.GetSize(), 9001u);
  const BYTE* d = g.GetData();
  EXPECT_EQ(d[0], 'a');
  EXPECT_EQ(d[3000], 'b');
  EXPECT_EQ(d[9000], 'c');
  // Probes the edges of both gaps, 1 to 2999 and 3001 to 8999, where leftover junk would show as
  // 'j'.
  for (DWORD i : {1u, 2999u, 3001u, 4095u, 4096u, 8999u}) EXPECT_EQ(d[i], 0) << i;
}
