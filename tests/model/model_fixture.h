// Shared pieces of the data model tests: a song with one track, a bridge that records what it
// is told, observers that record notifications, and helpers to build and compare streams.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/seq_aud_bridge.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/aud_event.h"
#include "platform/system/memory.h"
#include "play/transport.h"

// Records every notification; stands in for the song's bridge while a test runs.
class RecordingBridge : public CSeqAudBridge {
 public:
  struct Call {
    std::string what;
    const CStream* stream = nullptr;
    const void* payload = nullptr;  // the audio event of Added/Removed
    int a = 0, b = 0;
  };
  explicit RecordingBridge(CSeq* seq) : CSeqAudBridge(seq) {}

  int OnAudioEventAdded(const CStream& s, const CEvent& e) override {
    return Log("added", &s, e.GetAudEvent()), 1;
  }
  void OnAudioEventRemoved(const CStream& s, const CEvent& e) override {
    Log("removed", &s, e.GetAudEvent());
  }
  void OnTracksSwapped(int n, CAudioEventSink*) override { Log("swapped", nullptr, nullptr, n); }
  void OnTrackNumberChanged(int o, int n) override { Log("number", nullptr, nullptr, o, n); }
  void OnTrackMutedChanged(const CTrack& t) override {
    Log("muted", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTrackPortChanged(const CTrack& t) override {
    Log("port", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTrackVelPlusChanged(const CTrack& t) override {
    Log("velplus", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTrackVolumeChanged(const CTrack& t) override {
    Log("volume", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTrackPanChanged(const CTrack& t) override {
    Log("pan", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTrackTimePlusChanged(const CTrack& t) override {
    Log("timeplus", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTrackCreated(const CTrack& t) override {
    Log("created", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTrackDestroyed(const CTrack& t) override {
    Log("destroyed", nullptr, nullptr, t.m_nTrackNumber);
  }
  void OnTempoChanged(long t) override { Log("tempo", nullptr, nullptr, static_cast<int>(t)); }

  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (const Call& c : calls) v.push_back(c.what);
    return v;
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const Call& c : calls) n += c.what == what;
    return n;
  }

  std::vector<Call> calls;

 private:
  void Log(const char* what, const CStream* s, const void* p, int a = 0, int b = 0) {
    calls.push_back(Call{what, s, p, a, b});
  }
};

// Puts a recording bridge into a song for the life of the object.
class BridgeSpy {
 public:
  explicit BridgeSpy(CSeq* seq) : m_seq(seq), m_spy(seq), m_saved(seq->m_pAudioSink) {
    seq->m_pAudioSink = &m_spy;
  }
  ~BridgeSpy() { m_seq->m_pAudioSink = m_saved; }
  RecordingBridge* operator->() { return &m_spy; }
  RecordingBridge& Get() { return m_spy; }

 private:
  CSeq* m_seq;
  RecordingBridge m_spy;
  CAudioEventSink* m_saved;
};

// Marks a song as being played for the life of the object.
class PlayingScope {
 public:
  explicit PlayingScope(CSeq* seq) {
    CTransport::m_pSeqPlay = seq;
    CTransport::m_bPlay = 1;
  }
  ~PlayingScope() {
    CTransport::m_bPlay = 0;
    CTransport::m_pSeqPlay = nullptr;
  }
};

// A song with track 1, torn down after the test; fault injection is always switched off again.
class SongTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seq = CSeq::Create();
    ASSERT_NE(seq, nullptr);
    track = CTrack::Create(seq, 1);
    ASSERT_NE(track, nullptr);
  }
  void TearDown() override {
    sysmem::StopFailing();
    CSeq::Destroy(seq);
  }
  CStream* NewStream(CStream::EAUTOSHRINK mode = CStream::AutoShrink) {
    return CStream::Create(track, 1, mode, CStream::TrackStream);
  }

  CSeq* seq = nullptr;
  CTrack* track = nullptr;
};

inline CEvent NoteAt(long t, int key = 60, int duration = 10) {
  CEvent e(CEvent::Note);
  e.SetTime(t);
  e.SetKey(key);
  e.SetDuration(static_cast<WORD>(duration));
  return e;
}

inline CEvent TextAt(long t, const char* text) {
  CEvent e(CEvent::Text, text);
  e.SetTime(t);
  return e;
}

inline CEvent WaveAt(long t) {
  CEvent e(CEvent::Wave);
  e.SetTime(t);
  return e;
}

// Appends events in order through InsertAt at the end.
inline void Fill(CStream* s, const std::vector<long>& times) {
  for (long t : times) ASSERT_TRUE(s->InsertAt(s->GetCount(), NoteAt(t)));
}

inline std::vector<long> Times(const CStream& s) {
  std::vector<long> v;
  for (int i = 0; i < s.GetCount(); ++i) v.push_back(s.GetAt(i).GetTime());
  return v;
}

// Everything of a stream that an out-of-memory failure must leave as it was.
struct StreamState {
  std::vector<std::string> events;
  int count, alloc, waves;
  long start;

  explicit StreamState(const CStream& s)
      : count(s.GetCount()), alloc(s.GetAlloc()), waves(s.GetWaveEventCount()),
        start(s.GetStartTime()) {
    for (int i = 0; i < s.GetCount(); ++i) {
      const CEvent& e = s.GetAt(i);
      events.push_back(
          std::to_string(e.GetStatus()) + "@" + std::to_string(e.GetTime()) + ":" +
          std::to_string(e.GetData1()) + "," + std::to_string(e.GetData2()) + "," +
          std::to_string(e.GetWord()) +
          (e.HasPayload() && e.GetType() != CEvent::Wave ? std::string(":") + e.GetText() : ""));
    }
  }
  bool operator==(const StreamState& o) const {
    return events == o.events && count == o.count && waves == o.waves && start == o.start;
  }
};
inline std::ostream& operator<<(std::ostream& os, const StreamState& s) {
  os << "count " << s.count << " alloc " << s.alloc << " waves " << s.waves << " start " << s.start
     << " [";
  for (const std::string& e : s.events) os << e << " ";
  return os << "]";
}

// Records the events observers' notifications.
class EventsLog : public IStreamEventsAdviseSink {
 public:
  struct Call {
    char what;
    int a, b;
  };
  void OnEventsInserted(CStream*, int i, int n) override { calls.push_back({'i', i, n}); }
  void OnEventsRemoved(CStream*, int i, int n) override { calls.push_back({'r', i, n}); }
  void OnEventsSwapped(CStream*, int i, int j) override { calls.push_back({'s', i, j}); }
  // Observes s until the log goes.
  int Watch(CStream* s) {
    m_watched = s;
    return s->AdviseEvents(this);
  }
  ~EventsLog() {
    if (m_watched) m_watched->UnadviseEvents(this);
  }
  std::vector<Call> calls;

 private:
  CStream* m_watched = nullptr;
};
