// The drivers' single-producer, single-consumer rings: order, capacity, wrap-around, and a
// producer and a consumer on two threads losing and reordering nothing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/system/drivers/spsc_ring.h"

using sysmidi::detail::SpscRecordRing;
using sysmidi::detail::SpscRing;

namespace {

TEST(SpscRing, KeepsOrderRefusesWhenFullAndWraps) {
  SpscRing<int> ring;
  ASSERT_TRUE(ring.Init(3));  // rounded up to 4
  EXPECT_EQ(ring.Front(), nullptr);
  // Five rounds send 20 values through four slots. Round 1 expects 10 to 13, so a value left over
  // from round 0 would show.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.Push(round * 10 + i));
    EXPECT_FALSE(ring.Push(99));
    for (int i = 0; i < 4; ++i) {
      int* front = ring.Front();
      ASSERT_NE(front, nullptr);
      EXPECT_EQ(*front, round * 10 + i);
      ring.Pop();
    }
    EXPECT_TRUE(ring.Empty());
  }
}

TEST(SpscRecordRing, RecordsComeBackWholeAcrossTheWrap) {
  SpscRecordRing ring;
  ASSERT_TRUE(ring.Init(64));
  struct Head {
    unsigned tag;
  };
  unsigned char data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<unsigned char>(i);
  for (unsigned round = 0; round < 20; ++round) {
    // round stays below 30, so n runs from 5 to 24, and the changing length moves the point where
    // a record meets the end of the buffer.
    std::uint32_t n = 5 + round % 30;  // 4 + 4 + n bytes each
    ASSERT_TRUE(ring.Write(Head{round}, data, n));
    // A second record that would not fit with the first is refused whole.
    EXPECT_FALSE(ring.Write(Head{999}, data, 60));
    Head h{};
    unsigned char out[64] = {};
    std::uint32_t got = 0;
    ASSERT_TRUE(ring.Read(&h, out, sizeof out, &got));
    EXPECT_EQ(h.tag, round);
    ASSERT_EQ(got, n);
    for (std::uint32_t k = 0; k < n; ++k) ASSERT_EQ(out[k], data[k]) << round << " " << k;
    // One read empties the ring, so the refused write left nothing behind.
    EXPECT_FALSE(ring.Read(&h, out, sizeof out, &got));
  }
  // A record longer than the reader's buffer: the rest is skipped, the next one is intact.
  ASSERT_TRUE(ring.Write(Head{1}, data, 20));
  ASSERT_TRUE(ring.Write(Head{2}, data, 3));
  Head h{};
  unsigned char small[8];
  std::uint32_t got;
  ASSERT_TRUE(ring.Read(&h, small, sizeof small, &got));
  // The reported length is the record's own, 20, although small holds only 8 bytes.
  EXPECT_EQ(got, 20u);
  ASSERT_TRUE(ring.Read(&h, small, sizeof small, &got));
  EXPECT_EQ(h.tag, 2u);
  EXPECT_EQ(got, 3u);
}

TEST(SpscRing, TwoThreadsLoseNothing) {
  SpscRing<std::uint64_t> ring;
  ASSERT_TRUE(ring.Init(64));
  constexpr std::uint64_t kCount = 200000;
  std::thread producer([&] {
    // i moves on only after a successful push, so a full ring means trying the same value again.
    for (std::uint64_t i = 0; i < kCount;)
      if (ring.Push(i)) ++i;
  });
  std::uint64_t expect = 0;
  bool inOrder = true;
  while (expect < kCount) {
    if (std::uint64_t* v = ring.Front()) {
      // The value is compared before Pop, which gives the slot back to the producer.
      inOrder = inOrder && *v == expect;
      ring.Pop();
      ++expect;
    }
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(ring.Empty());

  SpscRecordRing records;
  ASSERT_TRUE(records.Init(256));
  constexpr unsigned kRecords = 50000;
  std::thread writer([&] {
    unsigned char bytes[16];
    for (unsigned i = 0; i < kRecords;) {
      for (unsigned k = 0; k < 16; ++k) bytes[k] = static_cast<unsigned char>(i + k);
      // Lengths cycle from 1 to 16: record 17 carries two bytes, 17 and 18.
      if (records.Write(i, bytes, 1 + i % 16)) ++i;
    }
  });
  unsigned next = 0;
  bool intact = true;
  while (next < kRecords) {
    unsigned tag;
    unsigned char out[16];
    std::uint32_t n;
    if (!records.Read(&tag, out, sizeof out, &n)) continue;
    intact = intact && tag == next && n == 1 + next % 16;
    // Read can report more than out holds. intact is true only if n matched a length of at most
    // 16, which keeps k inside the buffer.
    for (std::uint32_t k = 0; k < n && intact; ++k)
      intact = out[k] == static_cast<unsigned char>(next + k);
    // Counting goes on after a mismatch, so the ring keeps draining and the writer can finish
    // before join.
    ++next;
  }
  writer.join();
  EXPECT_TRUE(intact);
}

}  // namespace
