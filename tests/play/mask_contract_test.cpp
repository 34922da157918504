// Debug builds check that the interrupt-time entries run with the interrupt mask held: called
// from a thread that does not hold it, each stops the program before it touches any state.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/system/midi.h"
#include "play/timer_manager.h"
#include "play/transport.h"
#include "ports/midi_in_dev.h"
#include "record/rec_streams.h"

namespace {

// Each entry is called in a child process that has to die with InCrit in its error output, so a
// death for another reason fails the test too.
TEST(MaskContract, InterruptTimeEntriesStopADebugBuildWhenCalledWithoutTheMask) {
#ifdef NDEBUG
  // The skip returns from the test, so none of the calls below run unchecked.
  GTEST_SKIP() << "release builds compile the checks out";
#endif
  // The threadsafe style starts the test program afresh for each child instead of only forking, so
  // threads already running here cannot leave it with locks held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CTimerManager* internal = CTimerManager::GetTimerManager(CTimerManager::TmInternal);
  CTimerManager* smpte = CTimerManager::GetTimerManager(CTimerManager::TmSmpte);
  CTimerManager* audio = CTimerManager::GetTimerManager(CTimerManager::TmAudio);
  const std::pair<const char*, std::function<void()>> entries[] = {
      {"CTransport::OnMoreTicks", [] { CTransport::OnMoreTicks(1, 1); }},
      {"CTransport::OnData", [] { CTransport::OnData(0, 0x90, 60, 100); }},
      {"CTimerManager::OnTimerTick", [internal] { internal->OnTimerTick(); }},
      {"CSmpteTimerManager::OnTimerTick", [smpte] { smpte->OnTimerTick(); }},
      {"CAudioTimerManager::OnTimerTick", [audio] { audio->OnTimerTick(); }},
      {"CTimerManager::SkipIdleTicks", [internal] { internal->SkipIdleTicks(10); }},
      {"CTimerManager::OnData", [internal] { internal->OnData(0x403C90, 0); }},
      {"CTimerManager::GetDelta", [internal] { internal->GetDelta(0); }},
      {"CRecStreams::OnData", [] { CRecStreams::OnData(0, 0x90, 60, 100); }},
      {"CMidiInDev::Callback",
       [] {
         // Null pointers suffice as arguments, since the mask check is expected to end the call
         // before they matter.
         CMidiInDev::Callback(nullptr, sysmidi::MidiInMsg::kData, nullptr, 0x403C90, nullptr, 0);
       }},
  };
  // The parent survives each death, so one failing entry does not hide the others.
  for (const auto& [name, call] : entries) EXPECT_DEATH(call(), "InCrit") << name;
}

}  // namespace
