// The device layer on the virtual driver: enumeration, the mapper, what is sent (to the byte and
// the millisecond), long-message headers, caching, input and failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/memory.h"
#include "platform/system/midi.h"
#include "platform/system/midi_virtual.h"
#include "support/alloc_counter.h"

using namespace sysmidi;

namespace {

// Runs the MIDI device layer against its virtual driver: tests add devices, call the layer as a
// client would, then compare the driver's log, counters and callbacks with exact expected values.
// The fixture starts each of its tests with no devices and a virtual clock at 1000 ms, which moves
// only when a test moves it. Devices, injected failures, log and mapper target outlive a single
// call, so the setup order matters. Input tests collect callbacks in Recorder and lend memory
// through Buffers. The driver-choice test works without the fixture and puts the environment back
// through EnvGuard.
class VirtualMidi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with another
    // driver.
    ASSERT_EQ(UseDriver("virtual"), kMidiOk);
    // Choosing the virtual driver again keeps its configured devices, so it takes this reset to
    // empty the list.
    virt::Reset();
    // With the mapper itself as target no particular output is chosen, and the mapper opens the
    // first one. This also undoes a target left by an earlier test.
    SetMapperTarget(kMidiMapper);
    SetClockDriver(ClockDriver::VIRTUAL);
    VirtualClockSet(1000);
  }
  void TearDown() override {
    virt::Reset();
    SetClockDriver(ClockDriver::REAL);
  }
};

// The header only borrows data, so the array must outlive every use of the header. Zeroing the
// rest leaves the flags clear, which makes the header unprepared.
LongHeader Header(BYTE* data, DWORD length) {
  LongHeader h{};
  h.pData = data;
  h.dwBufferLength = length;
  return h;
}

std::vector<BYTE> Bytes(std::initializer_list<int> b) {
  std::vector<BYTE> v;
  for (int x : b) v.push_back(BYTE(x));
  return v;
}

// What an input callback saw.
struct Seen {
  MidiInMsg kind;
  DWORD msg;
  // Null for callbacks that carry no buffer; tests compare the address to see which header came
  // back.
  LongHeader* hdr;
  DWORD bytes;  // hdr->dwBytesRecorded at the call
  DWORD time;
  bool inCrit;
};

// Its address is handed to OpenIn as the user pointer. It must stay alive until the input is
// closed, because closing calls back as well.
struct Recorder {
  std::vector<Seen> seen;
  static void Callback(HMidiIn, MidiInMsg kind, void* user, DWORD msg, LongHeader* hdr,
                       DWORD time) {
    auto* r = static_cast<Recorder*>(user);
    // The byte count is copied during the call, so a header that is queued again later does not
    // change what was recorded.
    r->seen.push_back(Seen{kind, msg, hdr, hdr ? hdr->dwBytesRecorded : 0, time, InCrit()});
  }
  // Returns copies in arrival order, so a test can index the data messages without counting the
  // open and close notices between them.
  std::vector<Seen> Of(MidiInMsg kind) const {
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (s.kind == kind) out.push_back(s);
    return out;
  }
};

TEST_F(VirtualMidi, DevicesAreListedWithTheirCapabilities) {
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(InCount(), 0u);
  virt::AddOutput("Synth A", kMidiCapsCache);
  virt::AddOutput("Port B");
  virt::AddInput("Keys");
  ASSERT_EQ(OutCount(), 2u);
  ASSERT_EQ(InCount(), 1u);

  MidiOutCaps caps;
  ASSERT_EQ(GetOutCaps(0, &caps), kMidiOk);
  EXPECT_STREQ(caps.szName, "Synth A");
  EXPECT_EQ(caps.tech, MidiTech::kVirtual);
  EXPECT_EQ(caps.dwSupport & kMidiCapsCache, kMidiCapsCache);
  ASSERT_EQ(GetOutCaps(1, &caps), kMidiOk);
  EXPECT_STREQ(caps.szName, "Port B");
  EXPECT_EQ(caps.dwSupport & kMidiCapsCache, 0u);
  // Two outputs give the valid numbers 0 and 1. The mapper has its own number and is not included
  // in OutCount.
  EXPECT_EQ(GetOutCaps(2, &caps), kMidiErrBadDevice);

  ASSERT_EQ(GetOutCaps(kMidiMapper, &caps), kMidiOk);
  EXPECT_STREQ(caps.szName, "MIDI Mapper");
  EXPECT_EQ(caps.tech, MidiTech::kMapper);
  // The mapper claims no caching even though output 0, which it would open, supports it.
  EXPECT_EQ(caps.dwSupport, 0u);

  MidiInCaps in;
  ASSERT_EQ(GetInCaps(0, &in), kMidiOk);
  EXPECT_STREQ(in.szName, "Keys");
  EXPECT_EQ(GetInCaps(1, &in), kMidiErrBadDevice);
}

TEST_F(VirtualMidi, MapperOpensTheFirstOutputOrTheChosenOne) {
  // Starts as null so that the check after the refused open shows that no handle was handed out.
  HMidiOut out = nullptr;
  EXPECT_EQ(OpenOut(kMidiMapper, &out), kMidiErrNoDevice);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(MapperTarget(), kMidiMapper);

  virt::AddOutput("A");
  virt::AddOutput("B");
  ASSERT_EQ(OpenOut(kMidiMapper, &out), kMidiOk);
  ASSERT_EQ(SendShort(out, PackShort(0x90, 60, 100)), kMidiOk);
  EXPECT_EQ(CloseOut(out), kMidiOk);

  // The mapper is opened again after the change, and the log tells which output each handle
  // reached: device 0 for the first message, device 1 for the second.
  SetMapperTarget(1);
  ASSERT_EQ(OpenOut(kMidiMapper, &out), kMidiOk);
  ASSERT_EQ(SendShort(out, PackShort(0x80, 60, 0)), kMidiOk);
  EXPECT_EQ(CloseOut(out), kMidiOk);

  auto log = virt::Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].device, 0u);
  EXPECT_EQ(log[1].device, 1u);
  SetMapperTarget(7);  // no such output: the mapper has nothing
  EXPECT_EQ(OpenOut(kMidiMapper, &out), kMidiErrNoDevice);
}

TEST_F(VirtualMidi, ShortMessagesAreLoggedToTheByteAndTheMillisecond) {
  virt::AddOutput("A");
  virt::AddOutput("B");
  HMidiOut a, b;
  ASSERT_EQ(OpenOut(0, &a), kMidiOk);
  ASSERT_EQ(OpenOut(1, &b), kMidiOk);

  struct Case {
    HMidiOut out;
    DWORD msg;
    DWORD advance;  // ms before sending
    std::vector<BYTE> wire;
  };
  // Three-, two- and one-byte messages; the bytes beyond a message's length are not sent.
  const Case cases[] = {
      {a, PackShort(0x90, 60, 100), 0, Bytes({0x90, 60, 100})},
      {b, PackShort(0xC3, 5, 99), 3, Bytes({0xC3, 5})},
      {a, PackShort(0xD1, 40, 7), 0, Bytes({0xD1, 40})},
      {a, PackShort(0xE0, 0, 64), 17, Bytes({0xE0, 0, 64})},
      {b, PackShort(0xF8, 1, 2), 1, Bytes({0xF8})},
      {b, PackShort(0xF2, 0x10, 0x02), 0, Bytes({0xF2, 0x10, 0x02})},
      {b, PackShort(0xF3, 4, 9), 2, Bytes({0xF3, 4})},
  };
  DWORD t = 1000;
  for (const Case& c : cases) {
    VirtualClockAdvance(c.advance);
    t += c.advance;
    ASSERT_EQ(SendShort(c.out, c.msg), kMidiOk);
  }
  auto log = virt::Log();
  ASSERT_EQ(log.size(), std::size(cases));
  t = 1000;
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The advances add up, so the expected times are 1000, 1003, 1003, 1020, 1021, 1021 and 1023
    // ms.
    t += cases[i].advance;
    EXPECT_EQ(log[i].device, cases[i].out == a ? 0u : 1u) << i;
    EXPECT_EQ(log[i].timeMs, t) << i;
    EXPECT_FALSE(log[i].isLong);
    // The log keeps the packed message whole beside the bytes sent: for 0xC3, 5, 99 msg still
    // holds the 99 while bytes ends after the 5.
    EXPECT_EQ(log[i].msg, cases[i].msg) << i;
    EXPECT_EQ(log[i].bytes, cases[i].wire) << i;
  }

  // Messages that do not start with a status byte, and the two system-exclusive bytes, are not
  // short messages.
  for (DWORD bad : {PackShort(0x3C, 100), PackShort(0xF0, 1, 2), PackShort(0xF7)})
    EXPECT_EQ(SendShort(a, bad), kMidiErrInvalParam);
  // The count has not moved, so a refused message leaves no trace in the log.
  EXPECT_EQ(virt::LogSize(), std::size(cases));
  EXPECT_EQ(SendShort(nullptr, PackShort(0x90, 1, 1)), kMidiErrInvalHandle);
  CloseOut(a);
  CloseOut(b);
}

// A timed send is logged with the time asked for beside the time of the send; one whose time has
// passed counts as late, and untimed sends and time 0 are logged without a time.
TEST_F(VirtualMidi, TimedSendsKeepTheirTimeAndCountTheLateOnes) {
  virt::AddOutput("A");
  HMidiOut a;
  ASSERT_EQ(OpenOut(0, &a), kMidiOk);
  // The virtual clock stands still during this test, so now stays the current time for each send
  // below and now - 1 is late by exactly one microsecond.
  const QWORD now = SysTimeUs();
  ASSERT_EQ(SendShortAt(a, PackShort(0x90, 60, 100), now + 1500), kMidiOk);
  ASSERT_EQ(SendShortAt(a, PackShort(0x90, 61, 100), now), kMidiOk);  // due now: on time
  ASSERT_EQ(SendShortAt(a, PackShort(0x90, 62, 100), now - 1), kMidiOk);
  ASSERT_EQ(SendShortAt(a, PackShort(0x90, 63, 100), 0), kMidiOk);
  ASSERT_EQ(SendShort(a, PackShort(0x80, 60, 0)), kMidiOk);
  EXPECT_EQ(SendShortAt(a, PackShort(0xF0), now), kMidiErrInvalParam);
  EXPECT_EQ(SendShortAt(nullptr, PackShort(0x90, 1, 1), now), kMidiErrInvalHandle);
  auto log = virt::Log();
  ASSERT_EQ(log.size(), 5u);
  const QWORD want[] = {now + 1500, now, now - 1, 0, 0};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].atUs, want[i]) << i;
    // The message due at now + 1500 is logged at 1000 ms too: timeMs is when the send was called,
    // atUs when it was due.
    EXPECT_EQ(log[i].timeMs, 1000u) << i;
  }
  // Of the five sends only now - 1 counts. Time 0 also lies before now, but it means untimed and
  // is never late.
  EXPECT_EQ(virt::LateSends(), 1u);
  EXPECT_EQ(LateSends(), 1u);
  EXPECT_EQ(OutputLatencyUs(), 0u);
  // The next send would be late as well, which makes it a real check that a refused one leaves the
  // counter alone.
  virt::SetOutFailures(0, virt::kOpSendShort);
  EXPECT_EQ(SendShortAt(a, PackShort(0x90, 64, 1), now - 1), kMidiErrFailed);
  EXPECT_EQ(LateSends(), 1u);  // a refused send is not counted
  CloseOut(a);
  virt::Reset();
  EXPECT_EQ(LateSends(), 0u);
}

TEST_F(VirtualMidi, LongMessagesNeedAPreparedHeaderAndComeBackDone) {
  virt::AddOutput("A");
  virt::AddOutput("B");
  HMidiOut out, other;
  ASSERT_EQ(OpenOut(0, &out), kMidiOk);
  ASSERT_EQ(OpenOut(1, &other), kMidiOk);
  BYTE data[] = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
  LongHeader h{};
  h.pData = data;
  h.dwBufferLength = sizeof data;

  // Unprepared: refused, and the header is done so that a waiter does not hang.
  EXPECT_EQ(SendLong(out, &h), kMidiErrUnprepared);
  EXPECT_TRUE(HeaderDone(h));
  ASSERT_EQ(PrepareOut(out, &h), kMidiOk);
  // Preparing ties a header to the handle it was prepared with, so a header ready for one output
  // is still unprepared for another.
  EXPECT_EQ(SendLong(other, &h), kMidiErrUnprepared);  // prepared for another device

  VirtualClockAdvance(25);
  ASSERT_EQ(SendLong(out, &h), kMidiOk);
  EXPECT_TRUE(HeaderDone(h));
  // Without holding, the driver finishes a long message within the send, so the queue flag is
  // already clear and the header can be unprepared at once.
  EXPECT_EQ(HeaderFlags(h) & kHdrInQueue, 0u);
  EXPECT_EQ(UnprepareOut(out, &h), kMidiOk);
  EXPECT_EQ(HeaderFlags(h) & kHdrPrepared, 0u);

  auto log = virt::Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].isLong);
  // The clock started at 1000 and was advanced by 25. The two refused sends before that are not in
  // the log.
  EXPECT_EQ(log[0].timeMs, 1025u);
  EXPECT_EQ(log[0].bytes, std::vector<BYTE>(data, data + sizeof data));

  LongHeader empty{};
  EXPECT_EQ(PrepareOut(out, &empty), kMidiErrInvalParam);
  EXPECT_EQ(PrepareOut(out, nullptr), kMidiErrInvalParam);
  CloseOut(out);
  CloseOut(other);
}

TEST_F(VirtualMidi, HeldHeadersStayWithTheDriverUntilCompletedOrClosed) {
  virt::AddOutput("A");
  // While holding is on, sent headers stay queued in the driver instead of coming back within
  // SendLong.
  virt::SetHoldLong(0, true);
  HMidiOut out;
  ASSERT_EQ(OpenOut(0, &out), kMidiOk);
  BYTE d1[] = {0xF0, 1, 0xF7}, d2[] = {0xF0, 2, 0xF7}, d3[] = {0xF0, 3, 0xF7};
  LongHeader h1 = Header(d1, 3), h2 = Header(d2, 3), h3 = Header(d3, 3);
  for (LongHeader* h : {&h1, &h2, &h3}) {
    ASSERT_EQ(PrepareOut(out, h), kMidiOk);
    ASSERT_EQ(SendLong(out, h), kMidiOk);
  }
  EXPECT_EQ(virt::PendingLong(0), 3u);
  EXPECT_FALSE(HeaderDone(h1));
  // A queued header belongs to the driver: sending, unpreparing and preparing it are all refused
  // until it comes back.
  EXPECT_EQ(SendLong(out, &h1), kMidiErrStillPlaying);
  EXPECT_EQ(UnprepareOut(out, &h1), kMidiErrStillPlaying);
  EXPECT_EQ(PrepareOut(out, &h1), kMidiErrStillPlaying);

  EXPECT_TRUE(virt::CompleteLong(0));  // the oldest first
  EXPECT_TRUE(HeaderDone(h1));
  EXPECT_FALSE(HeaderDone(h2));
  EXPECT_EQ(UnprepareOut(out, &h1), kMidiOk);

  // Closing hands back the rest.
  EXPECT_EQ(CloseOut(out), kMidiOk);
  // The headers and their data are locals of this test, so the driver must not keep pointers to
  // them after the close.
  EXPECT_TRUE(HeaderDone(h2));
  EXPECT_TRUE(HeaderDone(h3));
  EXPECT_EQ(virt::PendingLong(0), 0u);
  // False means that nothing was waiting.
  EXPECT_FALSE(virt::CompleteLong(0));
}

TEST_F(VirtualMidi, InjectedFailuresAreReportedAndLeaveNothingBehind) {
  virt::AddOutput("A");
  HMidiOut out = nullptr;
  virt::SetOutFailures(0, virt::kOpOpen);
  EXPECT_EQ(OpenOut(0, &out), kMidiErrFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(virt::OutOpenCount(0), 0u);

  // The new set replaces the old one instead of adding to it: kOpOpen is gone, so the open below
  // succeeds while both kinds of send fail.
  virt::SetOutFailures(0, virt::kOpSendShort | virt::kOpSendLong);
  ASSERT_EQ(OpenOut(0, &out), kMidiOk);
  EXPECT_EQ(virt::OutOpenCount(0), 1u);
  EXPECT_EQ(SendShort(out, PackShort(0x90, 1, 1)), kMidiErrFailed);
  BYTE d[] = {0xF0, 0xF7};
  LongHeader h = Header(d, 2);
  ASSERT_EQ(PrepareOut(out, &h), kMidiOk);
  EXPECT_EQ(SendLong(out, &h), kMidiErrFailed);
  EXPECT_TRUE(HeaderDone(h));  // a failed send still comes back done
  // The queue flag must be cleared on failure too, or the unprepare below would be refused as
  // still playing.
  EXPECT_EQ(HeaderFlags(h) & kHdrInQueue, 0u);
  EXPECT_EQ(UnprepareOut(out, &h), kMidiOk);
  EXPECT_EQ(virt::LogSize(), 0u);

  // An empty set ends the failures, and the handle opened while they were active goes on working.
  virt::SetOutFailures(0, 0);
  EXPECT_EQ(SendShort(out, PackShort(0x90, 1, 1)), kMidiOk);
  EXPECT_EQ(CloseOut(out), kMidiOk);
  EXPECT_EQ(virt::OutOpenCount(0), 0u);
  EXPECT_EQ(CloseOut(nullptr), kMidiErrInvalHandle);
}

TEST_F(VirtualMidi, BestFitCachingRewritesTheTableToWhatTheDeviceKept) {
  virt::AddOutput("Caches", kMidiCapsCache);
  virt::AddOutput("Plain");
  HMidiOut c, p;
  ASSERT_EQ(OpenOut(0, &c), kMidiOk);
  ASSERT_EQ(OpenOut(1, &p), kMidiOk);
  WORD table[128] = {};
  table[0] = 0x0001;
  table[5] = 0x0201;
  table[40] = 0xFFFF;

  // The output was added without kMidiCapsCache, so the request is refused for lack of support
  // although its arguments are those of a valid call.
  EXPECT_EQ(CachePatches(p, 0, table, kCacheBestFit), kMidiErrNotSupported);
  EXPECT_EQ(CachePatches(c, 0, table, 9), kMidiErrInvalParam);

  // Names the bits the device will not keep for one table entry; the second argument chooses
  // between the melodic and the drum table.
  virt::SetCacheDrops(0, false, 5, 0x0200);
  virt::SetCacheDrops(0, false, 40, 0x0004);
  ASSERT_EQ(CachePatches(c, 2, table, kCacheBestFit), kMidiOk);
  EXPECT_EQ(table[0], 0x0001);
  // Best fit clears just the dropped bits: 0x0201 without 0x0200 leaves 0x0001, and 0xFFFF without
  // 0x0004 leaves 0xFFFB. Entry 0 has no drops and stays as it was.
  EXPECT_EQ(table[5], 0x0001);
  EXPECT_EQ(table[40], 0xFFFB);
  // Cache-all cannot keep everything asked for: refused, table untouched.
  WORD all[128] = {};
  // Asks for exactly the bit that entry 40 drops, so the request cannot be met in full.
  all[40] = 0x0004;
  EXPECT_EQ(CachePatches(c, 0, all, kCacheAll), kMidiErrFailed);
  EXPECT_EQ(all[40], 0x0004);

  WORD drums[128] = {};
  drums[36] = 0x0200;
  virt::SetCacheDrops(0, true, 36, 0x0200);
  ASSERT_EQ(CacheDrumPatches(c, 1, drums, kCacheBestFit), kMidiOk);
  EXPECT_EQ(drums[36], 0);
  virt::SetOutFailures(0, virt::kOpDrumCache);
  EXPECT_EQ(CacheDrumPatches(c, 1, drums, kUncache), kMidiErrFailed);

  auto calls = virt::CacheCalls();
  // The four are the best fit, the refused cache-all and both drum calls, the failed one included.
  // The unsupported device and the bad flag 9 are turned away earlier and are not recorded.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].drum);
  EXPECT_EQ(calls[0].bankOrPatch, 2u);
  EXPECT_EQ(calls[0].flags, kCacheBestFit);
  EXPECT_EQ(calls[0].table[5], 0x0201);  // as passed, before the rewrite
  EXPECT_TRUE(calls[2].drum);
  EXPECT_EQ(calls[2].bankOrPatch, 1u);
  CloseOut(c);
  CloseOut(p);
}

TEST_F(VirtualMidi, SendingAllocatesNothingAndRunsUnderTheMask) {
  virt::AddOutput("A");
  HMidiOut out;
  ASSERT_EQ(OpenOut(0, &out), kMidiOk);
  BYTE d[64] = {0xF0};
  d[63] = 0xF7;
  LongHeader h = Header(d, sizeof d);
  // Preparing comes before the allocation count is taken, so only the sends themselves are
  // measured.
  ASSERT_EQ(PrepareOut(out, &h), kMidiOk);
  long before = alloc_counter::ThreadAllocations();
  sysmem::StopFailing();
  for (int i = 0; i < 1000; ++i) {
    {
      // The inner braces release the mask before the second send, so each round sends once under
      // it and once without it.
      CCritSection mask;  // as the timer callback sends
      // Masking with 0x7F keeps the note in the data byte range 0 to 127 as i runs to 999.
      ASSERT_EQ(SendShort(out, PackShort(0x90, BYTE(i & 0x7F), 64)), kMidiOk);
    }
    ASSERT_EQ(SendShort(out, PackShort(0x80, BYTE(i & 0x7F), 0)), kMidiOk);
  }
  ASSERT_EQ(SendLong(out, &h), kMidiOk);
  EXPECT_EQ(alloc_counter::ThreadAllocations(), before);
  EXPECT_EQ(sysmem::AttemptsSinceArmed(), 0);
  // 1000 rounds of two short messages plus one long message.
  EXPECT_EQ(virt::LogSize(), 2001u);
  CloseOut(out);
}

TEST_F(VirtualMidi, TheLogKeepsWhatFitsAndCountsTheRest) {
  // Room for 3 entries and 4 bytes. The 5-byte dump fails on the bytes without using up an entry,
  // three one-byte messages then fit, and 0xFE fails on the entries, which makes two dropped.
  virt::SetLogCapacity(3, 4);
  virt::AddOutput("A");
  HMidiOut out;
  ASSERT_EQ(OpenOut(0, &out), kMidiOk);
  BYTE big[] = {0xF0, 1, 2, 3, 0xF7};
  LongHeader h = Header(big, sizeof big);
  ASSERT_EQ(PrepareOut(out, &h), kMidiOk);
  EXPECT_EQ(SendShort(out, PackShort(0xF8)), kMidiOk);
  EXPECT_EQ(SendLong(out, &h), kMidiOk);  // sent, but too big for the log's bytes
  EXPECT_TRUE(HeaderDone(h));
  EXPECT_EQ(SendShort(out, PackShort(0xFA)), kMidiOk);
  EXPECT_EQ(SendShort(out, PackShort(0xFC)), kMidiOk);
  EXPECT_EQ(SendShort(out, PackShort(0xFE)), kMidiOk);
  auto log = virt::Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].bytes, Bytes({0xF8}));
  EXPECT_EQ(log[1].bytes, Bytes({0xFA}));
  EXPECT_EQ(log[2].bytes, Bytes({0xFC}));
  EXPECT_EQ(virt::LogDropped(), 2u);
  virt::ClearLog();
  EXPECT_EQ(virt::LogSize(), 0u);
  EXPECT_EQ(virt::LogDropped(), 0u);
  CloseOut(out);
  virt::SetLogCapacity(65536, 1 << 20);
}

// ---- input ------------------------------------------------------------------------------------

TEST_F(VirtualMidi, InputReachesTheCallbackOnlyWhileStartedWithItsTime) {
  virt::AddInput("Keys");
  Recorder rec;
  HMidiIn in = nullptr;
  ASSERT_EQ(OpenIn(0, Recorder::Callback, &rec, &in), kMidiOk);
  // Opening calls back by itself, so the recorder already holds one entry before any data arrives.
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].kind, MidiInMsg::kOpen);
  EXPECT_TRUE(virt::InIsOpen(0));

  HMidiIn again;
  // An input has one owner at a time; a second open is refused while the first handle lives.
  EXPECT_EQ(OpenIn(0, Recorder::Callback, &rec, &again), kMidiErrAllocated);

  // Not started: dropped.
  EXPECT_EQ(virt::InjectShort(0, PackShort(0x90, 60, 1), 0), kMidiErrNotReady);
  EXPECT_TRUE(rec.Of(MidiInMsg::kData).empty());

  // A start time other than the fixture's 1000 shows that message times count from StartIn and not
  // from the clock's zero.
  VirtualClockSet(10000);
  ASSERT_EQ(StartIn(in), kMidiOk);
  EXPECT_EQ(virt::InStartTime(0), 10000u);
  ASSERT_EQ(virt::InjectShort(0, PackShort(0x90, 60, 100), 250), kMidiOk);
  VirtualClockAdvance(7);
  ASSERT_EQ(virt::InjectShortNow(0, PackShort(0x80, 60, 0)), kMidiOk);
  ASSERT_EQ(virt::InjectError(0, 0x0000003C, 9), kMidiOk);

  auto data = rec.Of(MidiInMsg::kData);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].msg, PackShort(0x90, 60, 100));
  EXPECT_EQ(data[0].time, 250u);
  EXPECT_EQ(data[1].msg, PackShort(0x80, 60, 0));
  // InjectShortNow takes its time from the clock, 10007 - 10000 = 7, whereas InjectShort passes on
  // the time it is given, here 250.
  EXPECT_EQ(data[1].time, 7u);
  // The callback runs with the interrupt mask held.
  EXPECT_TRUE(data[0].inCrit);
  auto errors = rec.Of(MidiInMsg::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg, 0x3Cu);

  ASSERT_EQ(StopIn(in), kMidiOk);
  EXPECT_EQ(virt::InjectShort(0, PackShort(0x90, 61, 1), 300), kMidiErrNotReady);
  EXPECT_EQ(rec.Of(MidiInMsg::kData).size(), 2u);

  EXPECT_EQ(CloseIn(in), kMidiOk);
  EXPECT_EQ(rec.seen.back().kind, MidiInMsg::kClose);
  EXPECT_FALSE(virt::InIsOpen(0));
  // A closed input gives a different error from one that is open but stopped, which gives
  // kMidiErrNotReady.
  EXPECT_EQ(virt::InjectShort(0, PackShort(0x90, 61, 1), 300), kMidiErrInvalHandle);
}

// Owns the headers and memory lent to an input. The driver keeps pointers into hdr and data, so
// neither vector may be resized, nor the object destroyed, while a buffer is queued.
struct Buffers {
  explicit Buffers(HMidiIn in, int n, DWORD size) : m_in(in), data(n, std::vector<BYTE>(size)) {
    hdr.resize(n);
    for (int i = 0; i < n; ++i) {
      hdr[i] = LongHeader{};
      hdr[i].pData = data[i].data();
      hdr[i].dwBufferLength = size;
    }
  }
  // Queues buffer i, preparing it first because the input refuses an unprepared header. The first
  // error is returned, so a failed prepare never reaches the queue.
  MidiResult Add(int i) {
    if (MidiResult r = PrepareIn(m_in, &hdr[i]); r != kMidiOk) return r;
    return AddInBuffer(m_in, &hdr[i]);
  }
  // Cuts the buffer to the bytes recorded; what lies beyond them was not received.
  std::vector<BYTE> Got(int i) const {
    return std::vector<BYTE>(data[i].begin(), data[i].begin() + hdr[i].dwBytesRecorded);
  }
  HMidiIn m_in;
  std::vector<std::vector<BYTE>> data;
  std::vector<LongHeader> hdr;
};

TEST_F(VirtualMidi, SystemExclusiveInputFillsTheQueuedBuffersInOrder) {
  virt::AddInput("Keys");
  Recorder rec;
  HMidiIn in;
  ASSERT_EQ(OpenIn(0, Recorder::Callback, &rec, &in), kMidiOk);
  ASSERT_EQ(StartIn(in), kMidiOk);
  Buffers b(in, 3, 8);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.Add(i), kMidiOk);
  EXPECT_EQ(virt::QueuedInBuffers(0), 3u);

  // 12 bytes: the first buffer comes back full, the second with the rest up to the 0xF7; then a
  // short dump of 4 bytes goes into the third.
  std::vector<BYTE> dump =
      Bytes({0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0x7E, 0xF7});
  ASSERT_EQ(virt::InjectLong(0, dump.data(), dump.size(), 40), kMidiOk);
  std::vector<BYTE> small = Bytes({0xF0, 0x7E, 0x00, 0xF7});
  ASSERT_EQ(virt::InjectLong(0, small.data(), small.size(), 55), kMidiOk);

  auto longs = rec.Of(MidiInMsg::kLongData);
  ASSERT_EQ(longs.size(), 3u);
  EXPECT_EQ(longs[0].hdr, &b.hdr[0]);
  EXPECT_EQ(longs[0].bytes, 8u);
  EXPECT_EQ(longs[0].time, 40u);
  EXPECT_EQ(longs[1].hdr, &b.hdr[1]);
  // The end of a message hands back its buffer even when there is room: the first dump leaves 4 of
  // 8 bytes unused in the second buffer, yet the next dump starts in the third.
  EXPECT_EQ(longs[2].hdr, &b.hdr[2]);
  EXPECT_EQ(longs[2].time, 55u);
  EXPECT_TRUE(longs[0].inCrit);
  EXPECT_EQ(b.Got(0), std::vector<BYTE>(dump.begin(), dump.begin() + 8));
  EXPECT_EQ(b.Got(1), std::vector<BYTE>(dump.begin() + 8, dump.end()));
  EXPECT_EQ(b.Got(2), small);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(HeaderDone(b.hdr[i]));
    EXPECT_EQ(HeaderFlags(b.hdr[i]) & kHdrInQueue, 0u);
  }
  EXPECT_EQ(virt::QueuedInBuffers(0), 0u);

  // No buffer left: the bytes are dropped and the injection says so.
  EXPECT_EQ(virt::InjectLong(0, small.data(), small.size(), 60), kMidiErrNotReady);
  EXPECT_EQ(rec.Of(MidiInMsg::kLongData).size(), 3u);
  CloseIn(in);
}

TEST_F(VirtualMidi, ResetAndCloseHandBackQueuedBuffersWithTimeZero) {
  virt::AddInput("Keys");
  Recorder rec;
  HMidiIn in;
  ASSERT_EQ(OpenIn(0, Recorder::Callback, &rec, &in), kMidiOk);
  ASSERT_EQ(StartIn(in), kMidiOk);
  Buffers b(in, 3, 16);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.Add(i), kMidiOk);
  // A queued buffer belongs to the input, so it can be neither queued twice nor unprepared until
  // it comes back.
  EXPECT_EQ(AddInBuffer(in, &b.hdr[0]), kMidiErrStillPlaying);
  EXPECT_EQ(UnprepareIn(in, &b.hdr[0]), kMidiErrStillPlaying);
  BYTE part[] = {0xF0, 0x43, 0x10};  // an unfinished dump sits in the first buffer
  ASSERT_EQ(virt::InjectLong(0, part, sizeof part, 5), kMidiOk);
  // Three of 16 bytes and no 0xF7: the buffer is neither full nor finished, so it stays with the
  // driver.
  EXPECT_TRUE(rec.Of(MidiInMsg::kLongData).empty());

  ASSERT_EQ(ResetIn(in), kMidiOk);
  EXPECT_FALSE(virt::InIsStarted(0));
  auto back = rec.Of(MidiInMsg::kLongData);
  ASSERT_EQ(back.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].hdr, &b.hdr[i]);
    EXPECT_EQ(back[i].time, 0u);
    EXPECT_TRUE(HeaderDone(b.hdr[i]));
    EXPECT_EQ(UnprepareIn(in, &b.hdr[i]), kMidiOk);
  }
  // The part already received is kept and counted; the other two buffers come back without data.
  EXPECT_EQ(back[0].bytes, 3u);

  // Buffers still queued at close come back before the close notice.
  ASSERT_EQ(b.Add(0), kMidiOk);
  // Drops the earlier callbacks so that the two entries checked below come from the close alone.
  rec.seen.clear();
  ASSERT_EQ(CloseIn(in), kMidiOk);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].kind, MidiInMsg::kLongData);
  EXPECT_EQ(rec.seen[0].time, 0u);
  EXPECT_EQ(rec.seen[1].kind, MidiInMsg::kClose);
}

TEST_F(VirtualMidi, InputFailuresAndBadBuffers) {
  virt::AddInput("Keys");
  Recorder rec;
  HMidiIn in = nullptr;
  virt::SetInFailures(0, virt::kOpOpen);
  EXPECT_EQ(OpenIn(0, Recorder::Callback, &rec, &in), kMidiErrFailed);
  // A failed open does not call back at all, not even with the open notice.
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(OpenIn(3, Recorder::Callback, &rec, &in), kMidiErrBadDevice);

  virt::SetInFailures(0, virt::kOpStart | virt::kOpAddBuffer);
  ASSERT_EQ(OpenIn(0, Recorder::Callback, &rec, &in), kMidiOk);
  EXPECT_EQ(StartIn(in), kMidiErrFailed);
  EXPECT_FALSE(virt::InIsStarted(0));
  Buffers b(in, 1, 8);
  // The missing preparation is reported ahead of the injected failure, which only shows once Add
  // has prepared the header.
  EXPECT_EQ(AddInBuffer(in, &b.hdr[0]), kMidiErrUnprepared);
  EXPECT_EQ(b.Add(0), kMidiErrFailed);
  // A buffer that was refused must not look queued, or its owner would wait for it without end.
  EXPECT_EQ(HeaderFlags(b.hdr[0]) & kHdrInQueue, 0u);
  EXPECT_EQ(virt::QueuedInBuffers(0), 0u);
  EXPECT_EQ(StartIn(nullptr), kMidiErrInvalHandle);
  CloseIn(in);
}

TEST_F(VirtualMidi, ResetClosesWhatIsOpenAndSwitchingDriversClosesEverything) {
  virt::AddOutput("A");
  virt::AddInput("Keys");
  HMidiOut out;
  HMidiIn in;
  Recorder rec;
  ASSERT_EQ(OpenOut(0, &out), kMidiOk);
  ASSERT_EQ(OpenIn(0, Recorder::Callback, &rec, &in), kMidiOk);
  // Closes both handles, so out and in must not be used after this. The close notice still reaches
  // rec, which therefore has to be alive here.
  virt::Reset();
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(rec.seen.back().kind, MidiInMsg::kClose);

  virt::AddOutput("A");
  ASSERT_EQ(OpenOut(0, &out), kMidiOk);
  EXPECT_EQ(virt::OutOpenCount(0), 1u);
  // Choosing the driver that is already in use also closes what it has open.
  ASSERT_EQ(UseDriver("virtual"), kMidiOk);
  EXPECT_EQ(virt::OutOpenCount(0), 0u);
  EXPECT_EQ(OutCount(), 1u);  // the configuration stays
}

// ---- driver choice ----------------------------------------------------------------------------

struct EnvGuard {
  explicit EnvGuard(const char* name) : m_name(name) {
    // The value is copied because setenv may invalidate the pointer that getenv returned. m_had
    // tells a variable set to an empty string from one that was not set.
    if (const char* v = std::getenv(name)) m_old = v, m_had = true;
  }
  ~EnvGuard() {
    if (m_had)
      setenv(m_name, m_old.c_str(), 1);
    else
      unsetenv(m_name);
  }
  // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

TEST(MidiDriverChoice, EnvironmentChoosesAndAFailedChoiceFallsBackWithOneNotice) {
  // Both guards are made before the first setenv, so they hold the values from outside the test
  // and put them back however the test ends.
  EnvGuard midi("VIRIVU_MIDI"), jack("JACK_DEFAULT_SERVER");
  // No JACK server goes by this name.
  std::string server = "virivu-none-" + std::to_string(getpid());
  setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);

  setenv("VIRIVU_MIDI", "virtual", 1);
  // Shutdown lets go of the current driver, so the next DriverName chooses again from the
  // environment. Capturing starts in between because a notice is written during that choice.
  Shutdown();
  testing::internal::CaptureStderr();
  EXPECT_STREQ(DriverName(), "virtual");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setenv("VIRIVU_MIDI", "jack", 1);
  Shutdown();
  testing::internal::CaptureStderr();
  EXPECT_STREQ(DriverName(), "virtual");
  std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_NE(notice.find("jack"), std::string::npos) << notice;
  // One newline, which is also the last character, means exactly one complete line.
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
  EXPECT_EQ(notice.back(), '\n');

  // An explicit request does not fall back: it reports the failure, and the driver in use stays.
  EXPECT_EQ(UseDriver("jack"), kMidiErrFailed);
  EXPECT_STREQ(DriverName(), "virtual");
  EXPECT_EQ(UseDriver("virtual"), kMidiOk);

  // Where the ALSA sequencer device exists the default may be a real driver, so this part runs
  // only without it. JACK still points at the server name that does not exist.
  if (access("/dev/snd/seq", F_OK) != 0) {
    // With nothing real to find, the default is the virtual driver, said in one line.
    unsetenv("VIRIVU_MIDI");
    Shutdown();
    testing::internal::CaptureStderr();
    EXPECT_STREQ(DriverName(), "virtual");
    notice = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
    EXPECT_NE(notice.find("virtual"), std::string::npos) << notice;
  }
  // Runs before the guards restore the variables, so the next use of the layer chooses from the
  // restored environment.
  Shutdown();
}

// Length 0 marks what cannot be sent as a short message: data bytes below 0x80 and the
// system-exclusive bytes 0xF0 and 0xF7. Below 0xF0 the channel does not matter, so 0xC0 and 0xDF
// both give 2, while from 0xF0 on each status has its own length.
TEST(MidiHelpers, ShortMessageLengths) {
  struct {
    int status;
    unsigned length;
  } const cases[] = {{0x00, 0}, {0x7F, 0}, {0x80, 3}, {0x9F, 3}, {0xA0, 3}, {0xB5, 3},
                     {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xF0, 0}, {0xF1, 2}, {0xF2, 3},
                     {0xF3, 2}, {0xF6, 1}, {0xF7, 0}, {0xF8, 1}, {0xFE, 1}, {0xFF, 1}};
  for (auto c : cases) EXPECT_EQ(ShortMessageLength(BYTE(c.status)), c.length) << c.status;
}

}  // namespace
