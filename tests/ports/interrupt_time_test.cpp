// What runs at interrupt time allocates nothing: rendering, Send, posting, the input callback
// and the rings.
#include "engine/registries.h"
#include "model/event.h"
#include "platform/system/interrupt_mask.h"
#include "ports/out_ports.h"
#include "ports_fixture.h"
#include "support/alloc_counter.h"

namespace ports_test {
namespace {

namespace virt = sysmidi::virt;

// Runs the same loop twice: once to let first-use allocations happen, then again with the
// allocation counters compared. Between the runs everything queued and logged is cleared, so the
// final counts belong to the second run alone.
TEST_F(PortsTest, InterruptTimePathsAllocateNothing) {
  virt::AddOutput("Out");
  virt::AddInput("In");
  Open("[MIDI Output Devices]\n0=Out\n[MIDI Input Devices]\n0=In\n");
  CEvent note(CEvent::Note);
  note.SetDuration(30);
  CEvent shortNote(CEvent::Note);
  shortNote.SetDuration(0);
  CEvent patch(CEvent::Patch);
  patch.SetBank(300);
  patch.SetPatch(4);
  CEvent control(CEvent::Control, 7, 100);
  CEvent wheel(CEvent::Wheel, 9000);
  CEvent mci(CEvent::MCICmd, "stop");
  CTransport::m_bPlay = 1;

  auto run = [&] {
    CCritSection mask;
    for (int i = 0; i < 50; ++i) {
      // One MIDI port is configured, so ports 0, 1 and 2 all wrap to it.
      CTheOutPorts::RenderEvent(i % 3, note, -1, i, 1, 5, -3);
      CTheOutPorts::RenderEvent(0, shortNote, 2, i, 1, 0, 0);
      CTheOutPorts::RenderEvent(0, patch, -1, i, 0, 0, 0);
      CTheOutPorts::RenderEvent(0, control, -1, i, 0, 0, 0);
      CTheOutPorts::RenderEvent(0, wheel, -1, i, 0, 0, 0);
      CTheOutPorts::RenderEvent(0, mci, -1, i, 0, 0, 0);
      CTheOutPorts::Send(0, 0xF8);
      virt::InjectShort(0, 0x00403C90, DWORD(i));
      DWORD time, msg;
      // Taking the message out in the same pass keeps the ring from filling up over the loop.
      if (CMidiInQueue::Peek(&time, &msg)) CMidiInQueue::Remove();
    }
  };
  run();  // once to warm up
  CPostedEvent::RemoveAll();
  while (CNoteOffQueue::m_nSize > 0) CNoteOffQueue::SendAndRemoveAll();
  // Comes after the note ends are sent, because sending them writes to the log too.
  virt::ClearLog();

  const long before = alloc_counter::ThreadAllocations();
  sysmem::StopFailing();  // counts allocation attempts from here
  run();
  EXPECT_EQ(alloc_counter::ThreadAllocations() - before, 0);
  EXPECT_EQ(sysmem::AttemptsSinceArmed(), 0);
  EXPECT_EQ(virt::LogDropped(), 0u);
  // Proves that the loop did real work, since a run that sent nothing would also allocate nothing.
  EXPECT_GT(virt::LogSize(), 300u);
  // One scheduled end per pass, from the note of duration 30. The note of duration 0 ends at once
  // and queues none.
  EXPECT_EQ(CNoteOffQueue::m_nSize, 50);
  EXPECT_EQ(CPostedEvent::m_qIn.load(), 50);
}

}  // namespace
}  // namespace ports_test
