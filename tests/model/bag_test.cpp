/*
 * Checks named byte blocks and the set that holds them: naming, data handling, chunk output,
 * reading and copying when allocations fail. MakeBag builds the input, while Names and Bytes turn
 * a set or a memory file into a vector, so one comparison covers the contents and their order. A
 * bag belongs to the test until a set accepts it, so the tests destroy by hand just the bags that
 * were refused or taken out again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/seq_bag.h"
#include "platform/system/memory.h"
#include "platform/zavirev/file.h"
#include "support/fault_inject.h"

namespace {

// Empty data skips SetData, which leaves the bag with a name and no data at all. The caller owns
// the result until a set's Add succeeds.
CSeqBag* MakeBag(const char* name, const std::string& data) {
  CSeqBag* b = CSeqBag::Create();
  b->SetName(name);
  if (!data.empty())
    b->SetData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<long>(data.size()));
  return b;
}

std::vector<std::string> Names(const CSeqBagSet& set) {
  std::vector<std::string> v;
  for (long i = 0; i < set.GetCount(); ++i) v.push_back(set.GetAt(i)->GetName());
  return v;
}

std::vector<BYTE> Bytes(const CMemFile& f) {
  return std::vector<BYTE>(f.GetData(), f.GetData() + f.GetSize());
}

TEST(SeqBag, DataNameAndClone) {
  CSeqBag* b = MakeBag("layout", "abc");
  EXPECT_EQ(b->GetLength(), 3);
  CSeqBag* c = b->CreateClone();
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->GetName(), "layout");
  EXPECT_NE(c->GetData(), b->GetData());
  EXPECT_EQ(std::memcmp(c->GetData(), "abc", 3), 0);
  // A length of 0 empties the bag even with a valid pointer, and the result is 0 as for a failure.
  EXPECT_EQ(b->SetData(reinterpret_cast<const unsigned char*>("x"), 0), 0);
  EXPECT_EQ(b->GetLength(), 0);
  EXPECT_EQ(b->GetData(), nullptr);
  EXPECT_EQ(b->CreateClone(), nullptr);  // a bag with no data cannot be cloned
  b->SetName("0123456789012345678901234567890123456789");
  EXPECT_EQ(std::strlen(b->GetName()), 31u);  // cut to the name field
  // The first allocation inside SetData fails. The old "abc" is gone afterwards too, so a failed
  // SetData leaves an empty bag, not the former data.
  sweep::Inject(
      1, [&] { EXPECT_EQ(c->SetData(reinterpret_cast<const unsigned char*>("xyz"), 3), 0); });
  EXPECT_EQ(c->GetLength(), 0);
  CSeqBag::Destroy(b);
  CSeqBag::Destroy(c);
  CSeqBag::Destroy(nullptr);
}

TEST(SeqBag, SetKeepsUniqueNamesFrontFirst) {
  CSeqBagSet set;
  ASSERT_TRUE(set.Add(MakeBag("A", "1")));
  ASSERT_TRUE(set.Add(MakeBag("B", "2")));
  ASSERT_TRUE(set.Add(MakeBag("C", "3")));
  EXPECT_EQ(Names(set), (std::vector<std::string>{"C", "B", "A"}));
  // The refused bag stays with the test, which must destroy it below.
  CSeqBag* dup = MakeBag("B", "x");
  EXPECT_EQ(set.Add(dup), 0);
  EXPECT_EQ(Names(set), (std::vector<std::string>{"C", "B", "A"}));
  CSeqBag* lower = MakeBag("b", "x");  // names compare case-sensitively
  EXPECT_TRUE(set.Add(lower));
  CSeqBag* found = nullptr;
  ASSERT_TRUE(set.Find("B", &found));
  EXPECT_EQ(std::memcmp(found->GetData(), "2", 1), 0);
  EXPECT_FALSE(set.Find("D", nullptr));
  // The second argument 0 takes the bag out without destroying it. The pointer fetched by Find
  // above is then the last way to reach it, so the test frees it.
  EXPECT_TRUE(set.Remove(dup, 0));  // by name: removes the set's "B"
  EXPECT_FALSE(set.Find("B", nullptr));
  CSeqBag::Destroy(dup);
  CSeqBag::Destroy(found);
  set.RemoveAll(1);
  EXPECT_EQ(set.GetCount(), 0);
}

TEST(SeqBag, WriteAsChunks) {
  CSeqBagSet set;
  set.Add(MakeBag("A", "xy"));
  set.Add(MakeBag("FADERS", "fd"));
  set.Add(MakeBag("E", ""));
  CMemFile f;
  ASSERT_TRUE(set.WriteAllToFile(f));
  std::vector<BYTE> want;
  // One id byte, then the length with its low byte first: 34 becomes 22 00 00 00 in hex.
  auto chunk = [&](BYTE id, DWORD len) {
    want.push_back(id);
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<BYTE>(len >> (8 * i)));
  };
  auto name = [&](const char* n) {
    std::vector<BYTE> field(32, 0);
    std::memcpy(field.data(), n, std::strlen(n));
    want.insert(want.end(), field.begin(), field.end());
  };
  // Chunks follow the set's order, last added first. A named chunk's length counts the 32-byte
  // name field plus the data, so "A" with two bytes gives 34.
  chunk(26, 32);  // "E": an empty value
  name("E");
  chunk(25, 2);  // the fader bag: its data only
  want.push_back('f');
  want.push_back('d');
  chunk(26, 34);
  name("A");
  want.push_back('x');
  want.push_back('y');
  EXPECT_EQ(Bytes(f), want);

  CSeqBagSet faders;
  faders.Add(MakeBag("FADERS", ""));  // without data: not written
  CMemFile g;
  ASSERT_TRUE(faders.WriteAllToFile(g));
  EXPECT_EQ(g.GetSize(), 0u);

  CMemFile full;
  // The first chunk alone needs 5 + 32 = 37 bytes, so a limit of 20 stops the write inside it.
  full.SetWriteLimit(20);
  EXPECT_EQ(set.WriteAllToFile(full), 0);
}

TEST(SeqBag, ReadFromFile) {
  const char data[] = "0123456789";
  CMemFile f(data, 10);
  CSeqBag* b = CSeqBag::Create();
  ASSERT_TRUE(b->ReadFromFile(f, 4));
  EXPECT_EQ(b->GetLength(), 4);
  EXPECT_EQ(std::memcmp(b->GetData(), "0123", 4), 0);
  CSeqBag* c = CSeqBag::Create();
  // Six bytes are left after the first read. A short read must not leave a partly filled bag.
  EXPECT_EQ(c->ReadFromFile(f, 100), 0);  // short read
  EXPECT_EQ(c->GetLength(), 0);
  EXPECT_EQ(c->GetData(), nullptr);
  EXPECT_EQ(c->ReadFromFile(f, 0), 0);
  CSeqBag::Destroy(b);
  CSeqBag::Destroy(c);
}

TEST(SeqBag, FailedCopyLeavesTheSetAsItWas) {
  CSeqBagSet src;
  for (const char* n : {"A", "B", "C", "D"}) src.Add(MakeBag(n, n));
  CSeqBagSet dst;
  dst.Add(MakeBag("Z", "z"));
  int failures = 0;
  // Fails the first allocation, then the second, and so on until a copy succeeds. Every failed
  // round must remove the bags it had already added, or the names check stops the test.
  for (long n = 1;; ++n) {
    int ok = 0;
    sweep::Inject(n, [&] { ok = dst.CopyFrom(src); });
    if (ok) break;
    ++failures;
    ASSERT_EQ(Names(dst), (std::vector<std::string>{"Z"})) << n;
  }
  EXPECT_GE(failures, 8);  // a bag and its data for each of the four
  EXPECT_EQ(dst.GetCount(), 5);
  CSeqBagSet again;
  again.Add(MakeBag("B", "b"));
  EXPECT_EQ(again.CopyFrom(src), 0);  // a name already there
  EXPECT_EQ(Names(again), (std::vector<std::string>{"B"}));
}

}  // namespace
