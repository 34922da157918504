// The JACK MIDI driver and the synthesizer's JACK audio against a private dummy server: the
// devices are the server's ports by full name, a capture client receives exactly the bytes sent
// at the frames they were sent, input from a client reaches the callback in order under the
// mask, a server that goes away leaves nothing hanging.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"
#include "support/alloc_counter.h"
#include "support/jack_test.h"

using namespace sysmidi;
using e2e::Captured;
using Bytes = std::vector<unsigned char>;

namespace {

class JackMidi : public e2e::JackTest {
 protected:
  void SetUp() override {
    StartServer();
    if (!m_server) return;
    std::string why;
    SetClockDriver(ClockDriver::REAL);
    m_client = std::make_unique<e2e::TestClient>(m_api);
    ASSERT_TRUE(m_client->Open(m_server->Name(), &why)) << why;
    ASSERT_TRUE(e2e::UseJackDriver());
    ASSERT_STREQ(DriverName(), "jack");
  }

  void TearDown() override {
    synth::Detach();
    Shutdown();
    m_client.reset();
    JackTest::TearDown();
  }

  static std::vector<std::string> OutputNames() {
    std::vector<std::string> names;
    for (unsigned i = 0; i < OutCount(); ++i) {
      MidiOutCaps caps;
      EXPECT_EQ(GetOutCaps(i, &caps), kMidiOk);
      names.push_back(caps.szName);
    }
    return names;
  }
  static std::vector<std::string> InputNames() {
    std::vector<std::string> names;
    for (unsigned i = 0; i < InCount(); ++i) {
      MidiInCaps caps;
      EXPECT_EQ(GetInCaps(i, &caps), kMidiOk);
      names.push_back(caps.szName);
    }
    return names;
  }
  static unsigned IndexOf(const std::vector<std::string>& names, const std::string& name) {
    for (unsigned i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return ~0u;
  }

  // Collects captured events until their bytes add up to want (or a time-out).
  std::vector<Captured> CaptureBytes(std::size_t want) {
    std::vector<Captured> all;
    std::size_t have = 0;
    e2e::WaitFor([&] {
      for (Captured& c : m_client->Take()) {
        have += c.bytes.size();
        all.push_back(std::move(c));
      }
      return have >= want;
    });
    return all;
  }

  std::unique_ptr<e2e::TestClient> m_client;
};

TEST_F(JackMidi, DevicesAreTheServersPortsByFullNameStableAcrossRuns) {
  std::vector<std::string> outs = OutputNames();
  std::vector<std::string> ins = InputNames();
  unsigned out = IndexOf(outs, m_client->CaptureName());
  unsigned in = IndexOf(ins, m_client->SourceName());
  ASSERT_NE(out, ~0u) << m_client->CaptureName();
  ASSERT_NE(in, ~0u) << m_client->SourceName();
  EXPECT_EQ(m_client->CaptureName(), "virivu-test:capture");
  MidiOutCaps caps;
  ASSERT_EQ(GetOutCaps(out, &caps), kMidiOk);
  EXPECT_EQ(caps.tech, MidiTech::kPort);
  // Audio ports are not MIDI devices.
  EXPECT_EQ(IndexOf(outs, m_client->ListenName()), ~0u);

  // Our own ports never show up as devices, and a new run lists the same devices.
  HMidiOut h;
  ASSERT_EQ(OpenOut(out, &h), kMidiOk);
  Shutdown();
  ASSERT_EQ(UseDriver("jack"), kMidiOk);
  EXPECT_EQ(OutputNames(), outs);
  EXPECT_EQ(InputNames(), ins);
}

TEST_F(JackMidi, TheCaptureClientReceivesExactlyTheBytesAtTheirFrames) {
  unsigned out = IndexOf(OutputNames(), m_client->CaptureName());
  ASSERT_NE(out, ~0u);
  HMidiOut h;
  ASSERT_EQ(OpenOut(out, &h), kMidiOk);
  jack_client_t* jc = m_client->Client();

  struct Sent {
    DWORD msg;
    Bytes wire;
    jack_nframes_t frame;  // the frame time just before the send
  };
  std::vector<Sent> shorts = {{PackShort(0x90, 60, 100), {0x90, 60, 100}, 0},
                              {PackShort(0xB2, 7, 90), {0xB2, 7, 90}, 0},
                              {PackShort(0xC1, 5), {0xC1, 5}, 0},
                              {PackShort(0xF8), {0xF8}, 0},
                              {PackShort(0x80, 60, 0), {0x80, 60, 0}, 0}};
  long allocations = 0;
  for (Sent& s : shorts) {
    s.frame = m_api->frame_time(jc);
    long before = alloc_counter::ThreadAllocations();
    ASSERT_EQ(SendShort(h, s.msg), kMidiOk);
    allocations += alloc_counter::ThreadAllocations() - before;
    e2e::SleepMs(30);
  }
  EXPECT_EQ(allocations, 0);  // the send path only writes the ring
  // A long message bigger than one cycle's buffer takes: it is spread over events, in order.
  Bytes sysx(3000);
  sysx[0] = 0xF0;
  for (std::size_t i = 1; i + 1 < sysx.size(); ++i) sysx[i] = static_cast<unsigned char>(i % 128);
  sysx.back() = 0xF7;
  LongHeader hdr{};
  hdr.pData = sysx.data();
  hdr.dwBufferLength = DWORD(sysx.size());
  ASSERT_EQ(PrepareOut(h, &hdr), kMidiOk);
  long before = alloc_counter::ThreadAllocations();
  ASSERT_EQ(SendLong(h, &hdr), kMidiOk);
  EXPECT_EQ(alloc_counter::ThreadAllocations(), before);
  ASSERT_TRUE(e2e::WaitFor([&] { return HeaderDone(hdr); }));
  EXPECT_EQ(UnprepareOut(h, &hdr), kMidiOk);
  ASSERT_EQ(SendShort(h, PackShort(0xFC)), kMidiOk);

  std::size_t total = sysx.size() + 1;
  for (const Sent& s : shorts) total += s.wire.size();
  std::vector<Captured> got = CaptureBytes(total);

  // The short messages, one event each, in order, each at its send frame plus the same latency:
  // one period after the send, to the frame (the slack covers the moment between our reading
  // of the frame time and the driver's, and a scheduler that keeps us waiting). One lost in a
  // cycle the capture client missed is left out.
  const auto period = static_cast<std::int32_t>(m_api->get_buffer_size(jc));
  auto isShort = [&](const Captured& c) {
    for (const Sent& s : shorts)
      if (c.bytes == s.wire) return true;
    return false;
  };
  std::size_t firstLong = 0;
  while (firstLong < got.size() && isShort(got[firstLong])) ++firstLong;
  std::vector<jack_nframes_t> due, gotFrames;
  for (const Sent& s : shorts) due.push_back(s.frame + period);
  for (std::size_t j = 0; j < firstLong; ++j) gotFrames.push_back(got[j].frame);
  const e2e::Lineup lineup = e2e::LineUp(m_client->Missed(), due, 8, 2400, gotFrames);
  ASSERT_TRUE(lineup.ok) << firstLong << " of " << shorts.size() << " short messages";
  long previous = -1;
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    if (lineup.of[i] < 0) continue;
    const Captured& c = got[std::size_t(lineup.of[i])];
    EXPECT_EQ(c.bytes, shorts[i].wire) << i;
    auto late = static_cast<std::int32_t>(c.frame - shorts[i].frame);
    EXPECT_GE(late, period - 8) << i;
    EXPECT_LE(late, period + 2400) << i;
    if (previous >= 0) {
      // Spacing kept to the frame: allow for the moments between our reading and the send.
      const Sent& before = shorts[std::size_t(previous)];
      auto sentGap = static_cast<std::int32_t>(shorts[i].frame - before.frame);
      auto gotGap =
          static_cast<std::int32_t>(c.frame - got[std::size_t(lineup.of[previous])].frame);
      EXPECT_NEAR(gotGap, sentGap, 480) << i;
    }
    previous = long(i);
  }
  Bytes rest;
  for (std::size_t i = firstLong; i < got.size(); ++i)
    rest.insert(rest.end(), got[i].bytes.begin(), got[i].bytes.end());
  Bytes want = sysx;
  want.push_back(0xFC);
  if (rest.size() < want.size() &&
      m_client->Missed().Between(shorts.back().frame, m_api->frame_time(jc)))
    GTEST_SKIP() << want.size() - rest.size()
                 << " bytes of the block lost in cycles the capture client missed";
  EXPECT_EQ(rest, want);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().bytes, Bytes{0xFC});
  EXPECT_EQ(CloseOut(h), kMidiOk);
}

// Timed messages, short and long, land at the frames of their times plus one period: spaced to
// the frame as their times are, and where the server's mapping of time to frames puts the first
// (that mapping moves by a few frames when the server's cycles run late); an untimed one sent
// after them keeps its place behind them; one whose time has passed goes out at once and is
// counted late.
TEST_F(JackMidi, TimedMessagesLandAtTheFrameOfTheirTime) {
  if (e2e::kThreadSanitizer) GTEST_SKIP() << "frames are not measured under ThreadSanitizer";
  unsigned out = IndexOf(OutputNames(), m_client->CaptureName());
  ASSERT_NE(out, ~0u);
  HMidiOut h;
  ASSERT_EQ(OpenOut(out, &h), kMidiOk);
  jack_client_t* jc = m_client->Client();
  const auto period = m_api->get_buffer_size(jc);
  const auto rate = m_api->get_sample_rate(jc);
  EXPECT_EQ(OutputLatencyUs(), DWORD((QWORD(period) * 1000000 + rate / 2) / rate));
  const unsigned long late = LateSends();
  // Ahead by more than the time the sends take, even on a loaded machine (times in us).
  const QWORD base = SysTimeUs() + 200000;
  // The one at 7000 is a long message.
  const QWORD offsets[] = {0, 1000, 1021, 5000, 7000, 17333};
  Bytes sysx = {0xF0, 0x7F, 0x05, 0x06, 0x01, 0xF7};
  LongHeader hdr{};
  hdr.pData = sysx.data();
  hdr.dwBufferLength = DWORD(sysx.size());
  ASSERT_EQ(PrepareOut(h, &hdr), kMidiOk);
  for (QWORD off : offsets) {
    if (off == 7000)
      ASSERT_EQ(SendLongAt(h, &hdr, base + off), kMidiOk);
    else
      ASSERT_EQ(SendShortAt(h, PackShort(0x90, BYTE(off % 100), 1), base + off), kMidiOk);
  }
  ASSERT_EQ(SendShort(h, PackShort(0x80, 1, 0)), kMidiOk);  // untimed, behind the others
  const jack_nframes_t at0 = m_client->FrameOfUs(base) + period;
  std::vector<Captured> got = CaptureBytes(3 * std::size(offsets) + sysx.size());
  // Each where the mapping puts it (within 32 frames; an untimed one would be 9600 off); one
  // lost in a cycle the capture client missed is left out.
  const Bytes untimed = {0x80, 1, 0};
  const bool untimedLast = !got.empty() && got.back().bytes == untimed;
  std::vector<jack_nframes_t> due, gotFrames;
  for (QWORD off : offsets) due.push_back(at0 + jack_nframes_t(off * rate / 1000000));
  for (std::size_t j = 0; j + (untimedLast ? 1 : 0) < got.size(); ++j)
    gotFrames.push_back(got[j].frame);
  const e2e::Lineup lineup = e2e::LineUp(m_client->Missed(), due, 32, 32, gotFrames);
  ASSERT_TRUE(lineup.ok) << got.size() << " events";
  long first = -1;
  for (std::size_t i = 0; i < std::size(offsets); ++i) {
    if (lineup.of[i] < 0) continue;
    const Captured& c = got[std::size_t(lineup.of[i])];
    if (first < 0) {
      first = long(i);
      EXPECT_NEAR(double(static_cast<std::int32_t>(c.frame - due[i])), 0, 32);
      continue;
    }
    // Spaced to the frame as their times are.
    const double want = double(offsets[i] - offsets[first]) * rate / 1e6;
    const Captured& c0 = got[std::size_t(lineup.of[std::size_t(first)])];
    EXPECT_NEAR(double(static_cast<std::int32_t>(c.frame - c0.frame)), want, 1.5) << i;
  }
  if (lineup.of[4] >= 0) {
    EXPECT_EQ(got[std::size_t(lineup.of[4])].bytes, sysx);
  }
  ASSERT_TRUE(e2e::WaitFor([&] { return HeaderDone(hdr); }));
  EXPECT_EQ(UnprepareOut(h, &hdr), kMidiOk);
  if (untimedLast && got.size() > 1) {
    EXPECT_GE(static_cast<std::int32_t>(got.back().frame - got[got.size() - 2].frame), 0);
  } else {
    EXPECT_TRUE(m_client->Missed().Between(due.back() - 32, m_api->frame_time(jc)))
        << "the untimed message is not behind the others";
  }
  EXPECT_EQ(LateSends(), late);

  // A time 50 ms past: at once, and counted.
  const jack_nframes_t now = m_api->frame_time(jc);
  ASSERT_EQ(SendShortAt(h, PackShort(0x90, 99, 1), SysTimeUs() - 50000), kMidiOk);
  got = CaptureBytes(3);
  EXPECT_EQ(LateSends(), late + 1);
  if (got.empty() && m_client->Missed().Between(now, m_api->frame_time(jc)))
    GTEST_SKIP() << "the late message was lost in a cycle the capture client missed";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(static_cast<std::int32_t>(got[0].frame - now), 0);
  EXPECT_EQ(CloseOut(h), kMidiOk);
}

struct InRecord {
  MidiInMsg kind;
  DWORD msg;
  Bytes bytes;
  DWORD time;
  bool inCrit;
  bool otherThread;
};

struct InLog {
  pthread_t testThread;
  std::vector<InRecord> records;  // reserved; written under the mask
  static void Callback(HMidiIn, MidiInMsg kind, void* user, DWORD msg, LongHeader* hdr,
                       DWORD time) {
    auto* log = static_cast<InLog*>(user);
    if (kind == MidiInMsg::kOpen || kind == MidiInMsg::kClose) return;
    InRecord r{kind, msg, {}, time, InCrit(), !pthread_equal(pthread_self(), log->testThread)};
    if (hdr) r.bytes.assign(hdr->pData, hdr->pData + hdr->dwBytesRecorded);
    log->records.push_back(std::move(r));
  }
  std::size_t Count() {
    CCritSection crit;
    return records.size();
  }
};

TEST_F(JackMidi, InputFromAClientReachesTheCallbackInOrder) {
  unsigned id = IndexOf(InputNames(), m_client->SourceName());
  ASSERT_NE(id, ~0u);
  InLog log;
  log.testThread = pthread_self();
  log.records.reserve(64);
  std::vector<Bytes> bufs(2, Bytes(512));
  std::vector<LongHeader> hdrs(2);
  HMidiIn in;
  ASSERT_EQ(OpenIn(id, InLog::Callback, &log, &in), kMidiOk);
  struct Closer {
    HMidiIn h;
    ~Closer() { CloseIn(h); }  // before the log and the buffers go
  } closer{in};
  for (int i = 0; i < 2; ++i) {
    hdrs[i] = LongHeader{};
    hdrs[i].pData = bufs[i].data();
    hdrs[i].dwBufferLength = 512;
    ASSERT_EQ(PrepareIn(in, &hdrs[i]), kMidiOk);
    ASSERT_EQ(AddInBuffer(in, &hdrs[i]), kMidiOk);
  }

  // Before the start nothing is delivered.
  ASSERT_TRUE(m_client->Send({0x90, 1, 1}));
  unsigned long cycles = m_client->Cycles();
  ASSERT_TRUE(e2e::WaitFor([&] { return m_client->Cycles() > cycles + 4; }));
  EXPECT_EQ(log.Count(), 0u);

  QWORD startUs = SysTimeUs();
  ASSERT_EQ(StartIn(in), kMidiOk);
  e2e::SleepMs(20);
  Bytes sysx(300);
  sysx[0] = 0xF0;
  for (std::size_t i = 1; i + 1 < sysx.size(); ++i) sysx[i] = static_cast<unsigned char>(i % 100);
  sysx.back() = 0xF7;
  std::vector<Bytes> sent = {{0x90, 64, 80}, {0xB0, 64, 127}, sysx, {0x80, 64, 0}, {0xF8}};
  for (const Bytes& b : sent) {
    ASSERT_TRUE(m_client->Send(b));
    e2e::SleepMs(10);
  }
  ASSERT_TRUE(e2e::WaitFor([&] { return log.Count() >= sent.size(); }));
  QWORD elapsedMs = (SysTimeUs() - startUs) / 1000u + 1;

  CCritSection crit;
  ASSERT_EQ(log.records.size(), sent.size());
  const MidiInMsg kinds[] = {MidiInMsg::kData, MidiInMsg::kData, MidiInMsg::kLongData,
                             MidiInMsg::kData, MidiInMsg::kData};
  DWORD last = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const InRecord& r = log.records[i];
    EXPECT_EQ(r.kind, kinds[i]) << i;
    if (r.kind == MidiInMsg::kData) {
      DWORD msg = 0;
      for (std::size_t k = 0; k < sent[i].size(); ++k) msg |= DWORD(sent[i][k]) << (8 * k);
      EXPECT_EQ(r.msg, msg) << i;
    } else {
      EXPECT_EQ(r.bytes, sysx);
    }
    EXPECT_TRUE(r.inCrit) << i;
    EXPECT_TRUE(r.otherThread) << i;
    // Sensible times: from the start on, in order, not past now.
    EXPECT_GE(r.time, last) << i;
    EXPECT_LE(r.time, elapsedMs) << i;
    last = r.time;
  }
  EXPECT_GE(log.records[0].time, 15u);  // sent 20 ms after the start
  EXPECT_TRUE(HeaderDone(hdrs[0]));
  EXPECT_FALSE(HeaderDone(hdrs[1]));
}

TEST_F(JackMidi, AServerThatGoesAwayLeavesNothingHanging) {
  unsigned out = IndexOf(OutputNames(), m_client->CaptureName());
  unsigned id = IndexOf(InputNames(), m_client->SourceName());
  HMidiOut h;
  HMidiIn in;
  InLog log;
  log.testThread = pthread_self();
  ASSERT_EQ(OpenOut(out, &h), kMidiOk);
  ASSERT_EQ(OpenIn(id, InLog::Callback, &log, &in), kMidiOk);
  Bytes data(100, 0x11);
  data[0] = 0xF0;
  data.back() = 0xF7;
  LongHeader hdr{};
  hdr.pData = data.data();
  hdr.dwBufferLength = DWORD(data.size());
  ASSERT_EQ(PrepareOut(h, &hdr), kMidiOk);

  m_client.reset();
  m_server->Stop();
  EXPECT_TRUE(e2e::WaitFor([&] { return SendShort(h, PackShort(0xF8)) == kMidiErrFailed; }));
  EXPECT_EQ(SendLong(h, &hdr), kMidiErrFailed);
  EXPECT_TRUE(HeaderDone(hdr));  // refused, so not left with the driver
  QWORD t0 = SysTimeUs();
  EXPECT_EQ(CloseOut(h), kMidiOk);
  EXPECT_EQ(CloseIn(in), kMidiOk);
  Shutdown();
  EXPECT_LT(SysTimeUs() - t0, 3000000u);
}

TEST_F(JackMidi, TheSynthesizerPlaysThroughJackInRealTime) {
  char path[4096];
  if (!synth::FindSoundfont(path, sizeof path))
    JACK_SKIP_OR_FAIL("no General MIDI soundfont under /usr/share/sounds/sf2");
  synth::SynthOptions o;
  o.realTime = true;
  o.audioDriver = "jack";
  o.jackServer = m_server->Name().c_str();
  o.sampleRate = 48000;
  ASSERT_EQ(synth::Attach(o), kMidiOk);
  ASSERT_TRUE(e2e::WaitFor([] { return synth::AudioCallbacks() > 0; }));
  EXPECT_FALSE(synth::Render(nullptr, 0));  // real time: nothing to pull

  const char** ports = m_api->get_ports(m_client->Client(), "virivu-synth", JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsOutput);
  ASSERT_NE(ports, nullptr);
  ASSERT_NE(ports[0], nullptr);
  std::string left = ports[0];
  m_api->free(ports);
  ASSERT_EQ(m_api->connect(m_client->Client(), left.c_str(), m_client->ListenName().c_str()), 0);
  e2e::SleepMs(50);
  EXPECT_LT(m_client->Peak(), 1e-3f);  // silence before the note

  HMidiOut h;
  ASSERT_EQ(OpenOut(synth::OutputId(), &h), kMidiOk);
  ASSERT_EQ(SendShort(h, PackShort(0x90, 60, 127)), kMidiOk);
  EXPECT_TRUE(e2e::WaitFor([] { return synth::Pending() == 0; }));
  EXPECT_TRUE(e2e::WaitFor([&] { return m_client->Peak() > 1e-3f; }));
  ASSERT_EQ(SendShort(h, PackShort(0x80, 60, 0)), kMidiOk);
  EXPECT_EQ(CloseOut(h), kMidiOk);
}

}  // namespace
