// The instrument subsystem inside an opened engine: what SeqOpen builds, the example file, the
// map and sending a patch change through the instrument of a port and channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/seq_open.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/instrument_file.h"
#include "instr/name_list.h"
#include "model/event.h"
#include "platform/system/midi_virtual.h"
#include "ports/midi_out_dev.h"
#include "support/temp_dir.h"

namespace {

TEST(InstrumentsInTheEngine, ExampleFileThroughTheMapToTheWire) {
  TempDir dir;
  setenv("VIRIVU_CONFIG_DIR", dir.Path().c_str(), 1);
  ASSERT_EQ(sysmidi::UseDriver("virtual"), sysmidi::kMidiOk);
  sysmidi::virt::Reset();
  sysmidi::virt::AddOutput("Module");
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);

  // What the engine starts with.
  CNameList* zeroBased = nullptr;
  ASSERT_TRUE(g_pThePatchNames->Find("0..127", &zeroBased));
  EXPECT_TRUE(g_pThePatchNames->Find("1..128", nullptr));
  EXPECT_TRUE(g_pTheCtrlNames->Find("0..127", nullptr));
  EXPECT_TRUE(g_pTheNoteNames->Find("Diatonic", nullptr));
  EXPECT_EQ(CTheInstrMap::Get(0, 0), g_pTheDefaultInstrument);
  EXPECT_STREQ(g_pTheDefaultInstrument->GetPatchNameList(0)->Get(5), "5");

  std::string example = std::string(VIRIVU_SOURCE_DIR) + "/examples/virivu_gm.ins";
  ASSERT_TRUE(SeqReadInstrumentFile(example.c_str()));
  EXPECT_STREQ(g_pTheDefaultInstrument->GetPatchNameList(0)->Get(5), "Electric Piano 2");
  EXPECT_STREQ(g_pTheDefaultInstrument->GetControllerNameList()->Get(10), "Pan");
  CInstrument* gm2 = nullptr;
  CInstrument* kits = nullptr;
  ASSERT_TRUE(g_pTheInstruments->Find("General MIDI 2 Module", &gm2));
  ASSERT_TRUE(g_pTheInstruments->Find("Drum Kit Module", &kits));

  // The assignments file keeps the map across a re-read of the definitions.
  CTheInstrMap::Set(0, 9, kits);
  CTheInstrMap::Set(0, 0, gm2);
  std::string assignments = dir.File("assign.txt");
  ASSERT_TRUE(CTheInstrMap::WriteFile(assignments.c_str()));
  ASSERT_TRUE(SeqReadInstrumentFile(example.c_str()));
  EXPECT_EQ(CTheInstrMap::Get(0, 9), g_pTheDefaultInstrument);
  ASSERT_TRUE(CTheInstrMap::ReadFile(assignments.c_str()));
  ASSERT_TRUE(g_pTheInstruments->Find("Drum Kit Module", &kits));
  ASSERT_TRUE(g_pTheInstruments->Find("General MIDI 2 Module", &gm2));
  EXPECT_EQ(CTheInstrMap::Get(0, 9), kits);
  EXPECT_EQ(CTheInstrMap::Get(0, 0), gm2);

  // Each port and channel sends banks its own way.
  CMidiOutDev* device = g_pTheMidiOutDevices->GetAt(1);
  ASSERT_TRUE(device->Open());
  sysmidi::virt::ClearLog();
  CEvent patch(CEvent::Patch, 15360, 25);
  CTheInstrMap::Get(0, 0)->SendBankAndPatch(patch, 0, device);
  CEvent kit(CEvent::Patch, 1, 8);
  CTheInstrMap::Get(0, 9)->SendBankAndPatch(kit, 9, device);
  std::vector<DWORD> sent;
  for (const auto& s : sysmidi::virt::Log()) sent.push_back(s.msg);
  using sysmidi::PackShort;
  EXPECT_EQ(sent,
            (std::vector<DWORD>{PackShort(0xB0, 0, 120), PackShort(0xB0, 32, 0),
                                PackShort(0xC0, 25), PackShort(0xB9, 0, 1), PackShort(0xC9, 8)}));
  device->Close();

  // The instruments read are the application's to delete; the engine closes without them.
  CInstrument::Destroy(gm2);
  CInstrument::Destroy(kits);
  SeqClose();
  EXPECT_EQ(CTheInstrMap::GetDict(), nullptr);
  sysmidi::virt::Reset();
  // The name lists outlive the engine. The lists read from the file are the application's;
  // the generated lists and the sets stay with the engine, which releases them itself.
  for (CNameListSet* set : {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames})
    for (long i = set->GetCount() - 1; i >= 0; --i)
      if (i < set->GetCount() && !set->GetAt(i)->IsReadOnly()) delete set->GetAt(i);
}

}  // namespace
