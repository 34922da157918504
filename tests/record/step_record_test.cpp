// Step recording from the virtual input: chords and controllers go into the stream at the step
// time, every kind of channel message becomes its event, the step-complete notification (posted
// message 0x8064) comes once when the last key of a step goes up, and the application moves the
// step on with SetStepRecordProps. The timer's path allocates nothing, also when a program change
// cannot fold its bank selects in place.
#include <gtest/gtest.h>

#include "platform/system/notify.h"
#include "play/play_fixture.h"
#include "record/step_recorder.h"

namespace {

constexpr AppWindow kWindow = 77;

class StepRecordTest : public playtest::PlayTest {
 protected:
  void SetUp() override {
    PlayTest::SetUp();
    m_stream = AddStream(AddTrack(3));
    ClearAppMessages();
  }
  // Plays the messages into the input, a millisecond apart, counting the allocations of the
  // timer's path (which runs on this thread on the virtual clock).
  void Play(std::initializer_list<DWORD> msgs) {
    for (DWORD m : msgs) {
      InjectNow(m);
      sysmem::StopFailing();
      Advance(2);
      m_allocs += sysmem::AttemptsSinceArmed();
    }
  }
  // The step-complete notifications taken from the queue.
  static int StepMessages() {
    int n = 0;
    AppMessage msg{};
    while (PeekAppMessage(&msg)) {
      EXPECT_EQ(msg.window, kWindow);
      EXPECT_EQ(msg.message, 0x8064u);
      EXPECT_EQ(msg.wparam, 0u);
      EXPECT_EQ(msg.lparam, 0);
      ++n;
    }
    return n;
  }

  CStream* m_stream = nullptr;
  long m_allocs = 0;
};

TEST_F(StepRecordTest, ChordsAtEachStepWithOneNotificationWhenTheLastKeyGoesUp) {
  ASSERT_EQ(CTransport::StartStepRecording(m_stream, kWindow), 1);
  long step = 480;
  CTransport::SetStepRecordProps(step, 120, 0);
  // Three steps, as the application answers each notification by moving the step on.
  const std::vector<std::vector<int>> chords = {{60, 64, 67}, {62}, {59, 65}};
  for (const auto& chord : chords) {
    for (size_t i = 0; i < chord.size(); ++i) Play({Pack(0x90, chord[i], 40 + int(i))});
    Play({Pack(0xB0, 64, 127)});  // the sustain pedal goes in with the step
    for (size_t i = 0; i + 1 < chord.size(); ++i) {
      Play({Pack(0x80, chord[i], 0)});
      EXPECT_EQ(StepMessages(), 0) << "a key is still down";
    }
    Play({Pack(0x90, chord.back(), 0)});  // velocity 0: a note-off
    EXPECT_EQ(StepMessages(), 1);
    step += 120;
    CTransport::SetStepRecordProps(step, 120, 0);
  }
  ASSERT_EQ(m_stream->GetCount(), 9);
  int i = 0;
  long at = 480;
  for (const auto& chord : chords) {
    for (size_t k = 0; k < chord.size(); ++k, ++i) {
      const CEvent& e = m_stream->GetAt(i);
      EXPECT_EQ(e.GetType(), CEvent::Note);
      EXPECT_EQ(e.GetTime(), at);
      EXPECT_EQ(e.GetKey(), chord[k]);
      EXPECT_EQ(e.GetVel(), 40 + int(k));  // the recorder's velocity 0 keeps the one played
      EXPECT_EQ(e.GetDuration(), 120);
      EXPECT_EQ(e.GetChan(), 0);
    }
    const CEvent& pedal = m_stream->GetAt(i++);
    EXPECT_EQ(pedal.GetType(), CEvent::Control);
    EXPECT_EQ(pedal.GetTime(), at);
    at += 120;
  }
  EXPECT_EQ(m_allocs, 0);
  EXPECT_EQ(CTransport::StopStepRecording(), 1);
  // Stopped: input goes nowhere.
  Play({Pack(0x90, 70, 100), Pack(0x80, 70, 0)});
  EXPECT_EQ(m_stream->GetCount(), 9);
  EXPECT_EQ(StepMessages(), 0);
}

TEST_F(StepRecordTest, EveryKindOfChannelMessageBecomesItsEvent) {
  m_seq->m_nRecKindMask = 0x7F;  // aftertouch too
  ASSERT_EQ(CTransport::StartStepRecording(m_stream, kWindow), 1);
  CTransport::SetStepRecordProps(960, 60, 100);
  Play({Pack(0x93, 50, 30),                 // velocity 100 from the recorder
        Pack(0xA3, 50, 44),                 // key aftertouch
        Pack(0xB3, 123, 0),                 // all notes off: nothing
        Pack(0xB3, 7, 90),                  // volume
        Pack(0xD3, 33),                     // channel aftertouch
        Pack(0xE3, 0x00, 0x40),             // wheel centre, least significant byte first
        Pack(0xB3, 0, 1),                   // bank select 1 / 2 ...
        Pack(0xB3, 32, 2), Pack(0xC3, 17),  // ... folded into the patch: bank 2 + 1 x 128
        Pack(0x83, 50, 0)});
  ASSERT_EQ(m_stream->GetCount(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(m_stream->GetAt(i).GetTime(), 960) << i;
    EXPECT_EQ(m_stream->GetAt(i).GetChan(), 3) << i;
  }
  const CEvent& note = m_stream->GetAt(0);
  EXPECT_EQ(note.GetType(), CEvent::Note);
  EXPECT_EQ(note.GetVel(), 100);
  EXPECT_EQ(note.GetDuration(), 60);
  EXPECT_EQ(note.GetEnharmonicSpelling(), CEvent::Spelling0);
  const CEvent& keyAft = m_stream->GetAt(1);
  EXPECT_EQ(keyAft.GetType(), CEvent::KeyAft);
  EXPECT_EQ(keyAft.GetKey(), 50);
  EXPECT_EQ(keyAft.GetPressure(), 44);
  EXPECT_EQ(m_stream->GetAt(2).GetType(), CEvent::Control);
  EXPECT_EQ(m_stream->GetAt(2).GetController(), 7);
  EXPECT_EQ(m_stream->GetAt(2).GetValue(), 90);
  EXPECT_EQ(m_stream->GetAt(3).GetType(), CEvent::ChanAft);
  EXPECT_EQ(m_stream->GetAt(3).GetPressure(), 33);
  const CEvent& wheel = m_stream->GetAt(4);
  EXPECT_EQ(wheel.GetType(), CEvent::Wheel);
  EXPECT_EQ(wheel.GetData1(), 0x00);
  EXPECT_EQ(wheel.GetData2(), 0x40);
  const CEvent& patch = m_stream->GetAt(5);
  EXPECT_EQ(patch.GetType(), CEvent::Patch);
  EXPECT_EQ(patch.GetPatch(), 17);
  EXPECT_EQ(patch.GetBank(), 2 + 1 * 128);
  EXPECT_EQ(StepMessages(), 1);
  EXPECT_EQ(m_allocs, 0);

  // What is not a channel message never reaches the stream.
  CStepRecorder direct(m_stream, kWindow);
  for (int status : {0xF0, 0xF8, 0xFF, 0x40, 0x00}) direct.OnData(status, 60, 100, 0);
  EXPECT_EQ(m_stream->GetCount(), 6);
  EXPECT_EQ(StepMessages(), 0);
}

TEST_F(StepRecordTest, AKeyHeldFromBeforeTheStartDoesNotUpsetTheCountOfKeysDown) {
  // Pressed while nothing takes input, released while step recording.
  Play({Pack(0x90, 40, 90)});
  ASSERT_EQ(CTransport::StartStepRecording(m_stream, kWindow), 1);
  Play({Pack(0x80, 40, 0)});
  StepMessages();
  Play({Pack(0x90, 60, 90), Pack(0x90, 64, 90), Pack(0x80, 60, 0)});
  EXPECT_EQ(StepMessages(), 0);  // 64 is still down
  Play({Pack(0x80, 64, 0)});
  EXPECT_EQ(StepMessages(), 1);
  EXPECT_EQ(m_stream->GetCount(), 2);
}

TEST_F(StepRecordTest, AFullStreamDropsAndAPatchThatCannotFoldInPlaceIsAppendedAsItIs) {
  // 253 events: room for three more before the storage would have to grow.
  for (int i = 0; i < 253; ++i) Ctrl(m_stream, 0, 0, 10, i % 128);
  ASSERT_EQ(m_stream->GetAlloc(), 256);
  ASSERT_EQ(CTransport::StartStepRecording(m_stream, 0), 1);  // no window: no notification
  CTransport::SetStepRecordProps(100, 30, 0);
  // Bank selects and a patch at the edge of the storage: folding would grow it.
  Play({Pack(0xB0, 0, 3), Pack(0xB0, 32, 0), Pack(0xC0, 5)});
  ASSERT_EQ(m_stream->GetCount(), 256);
  EXPECT_EQ(m_stream->GetAlloc(), 256);
  EXPECT_EQ(m_stream->GetAt(253).GetController(), 0);
  EXPECT_EQ(m_stream->GetAt(254).GetController(), 32);
  EXPECT_EQ(m_stream->GetAt(255).GetType(), CEvent::Patch);
  EXPECT_EQ(m_stream->GetAt(255).GetBank(), -1);
  // Full now: notes are dropped without notice.
  Play({Pack(0x90, 60, 90), Pack(0x80, 60, 0)});
  EXPECT_EQ(m_stream->GetCount(), 256);
  EXPECT_EQ(StepMessages(), 0);
  EXPECT_EQ(m_allocs, 0);

  // With room, the same fold happens in place.
  CStream* roomy = AddStream(AddTrack(4));
  CTransport::StopStepRecording();
  ASSERT_EQ(CTransport::StartStepRecording(roomy, kWindow), 1);
  Play({Pack(0xB0, 0, 3), Pack(0xB0, 32, 0), Pack(0xC0, 5)});
  ASSERT_EQ(roomy->GetCount(), 1);
  EXPECT_EQ(roomy->GetAt(0).GetBank(), 3 * 128);
  EXPECT_EQ(m_allocs, 0);
}

TEST_F(StepRecordTest, StartsOnlyWhenStoppedAndNotStepRecordingAlready) {
  EXPECT_EQ(CTransport::StartStepRecording(nullptr, kWindow), 0);
  CStream* s = AddStream(AddTrack(1));
  Note(s, 0, 0, 60, 100, 10);
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(CTransport::StartStepRecording(m_stream, kWindow), 0);  // playing
  ASSERT_EQ(CTransport::Stop(0), 1);
  ASSERT_EQ(CTransport::StartStepRecording(m_stream, kWindow), 1);
  EXPECT_EQ(CTransport::StartStepRecording(m_stream, kWindow), 0);
  EXPECT_EQ(CTransport::IsStepRecording(), 1);
  // Failing to make the recorder starts nothing.
  ASSERT_EQ(CTransport::StopStepRecording(), 1);
  sysmem::FailFrom(1);
  EXPECT_EQ(CTransport::StartStepRecording(m_stream, kWindow), 0);
  sysmem::StopFailing();
  EXPECT_EQ(CTransport::IsStepRecording(), 0);
  Play({Pack(0x90, 60, 90)});
  EXPECT_EQ(m_stream->GetCount(), 0);
}

}  // namespace
