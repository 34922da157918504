// Instruments, name lists, instrument files and the instrument map under allocation faults.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/instrument_file.h"
#include "instr/name_list.h"
#include "instr_world.h"
#include "support/dump.h"
#include "support/fault_sweep.h"
#include "support/temp_dir.h"

namespace {

using sweep::Inject;
using sweep::Sweep;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

const std::string kExample = std::string(VIRIVU_SOURCE_DIR) + "/examples/virivu_gm.ins";

class InstrumentSweep : public ::testing::Test {
 protected:
  void SetUp() override { instrworld::Open(); }
  void TearDown() override {
    // Close runs Reset, which opens the map again, so a fault still armed has to be called off
    // first.
    sysmem::StopFailing();
    instrworld::Close();
  }
  // A patch list, a note list based on another, a controller list and an instrument using them.
  CInstrument* MakeRichInstrument() {
    CRealNameList* patches = CRealNameList::Create("Patches", nullptr);
    g_pThePatchNames->Add(patches);
    for (int n = 0; n < 128; ++n) patches->Set(n, ("Patch number " + std::to_string(n)).c_str());
    CRealNameList* base = CRealNameList::Create("Base notes", nullptr);
    g_pTheNoteNames->Add(base);
    base->Set(60, "Middle C");
    CRealNameList* notes = CRealNameList::Create("Drum notes", base);
    g_pTheNoteNames->Add(notes);
    notes->Set(36, "Kick");
    CRealNameList* ctrl = CRealNameList::Create("Controls", nullptr);
    g_pTheCtrlNames->Add(ctrl);
    ctrl->Set(7, "Volume");
    CInstrument* i = CInstrument::Create("Module");
    g_pTheInstruments->Add(i);
    i->m_nBankSelMethod = 2;
    i->SetControllerNameList(ctrl);
    // This gives 21 patch list entries, 21 note list entries and 20 drum flags, with odd patches
    // as drums, so that a clone has tables of some size to copy.
    for (int bank = -1; bank < 20; ++bank) i->SetPatchNameList(bank, patches);
    for (int patch = -1; patch < 20; ++patch) i->SetNoteNameList(128, patch, notes);
    for (int patch = 0; patch < 20; ++patch) i->SetIsDrum(128, patch, patch & 1);
    return i;
  }
  TempDir m_dir;
};

// Both clones are made inside one injected operation, so the failing allocation moves through the
// instrument's clone first and then the list's. The source is rebuilt for every run.
TEST_F(InstrumentSweep, CloneInstrumentAndList) {
  auto run = [this](long n) {
    CInstrument* source = MakeRichInstrument();
    CNameList* list = nullptr;
    g_pTheNoteNames->Find("Drum notes", &list);
    std::string before = dump::Instrument(*source), listBefore = dump::NameList(*list);
    CInstrument* clone = nullptr;
    CNameList* listClone = nullptr;
    bool fired = Inject(n, [&] {
      // The clones take the names of their sources, so that their dumps can be compared with those
      // of the sources directly.
      clone = source->CreateClone("Module");
      if (clone) listClone = list->CreateClone("Drum notes");
    });
    EXPECT_TRUE(sweep::Same(dump::Instrument(*source), before));
    if (clone) {
      EXPECT_TRUE(sweep::Same(dump::Instrument(*clone), before));
    }
    if (listClone) {
      EXPECT_TRUE(sweep::Same(dump::NameList(*listClone), listBefore));
    }
    // A fault must cost at least one clone, and a run without a fault must give both. When the
    // instrument's clone fails the list is not tried, and its pointer stays null.
    EXPECT_EQ(fired, !clone || !listClone);
    CInstrument::Destroy(clone);
    delete listClone;
    instrworld::Reset();
    return fired;
  };
  Sweep("instrument_and_list_clone", run);
}

TEST_F(InstrumentSweep, InstrumentEdits) {
  // Each setter reports 0 and leaves the instrument as it was; the dictionaries must grow.
  auto run = [this](long n) {
    CInstrument* i = MakeRichInstrument();
    CNameList* patches = nullptr;
    g_pThePatchNames->Find("Patches", &patches);
    std::vector<std::function<int()>> steps;
    steps.push_back([&] { return i->SetName("A much longer name for the module"); });
    // Banks 300 to 339 are not used by MakeRichInstrument, so each setter adds a new key. With the
    // rename that makes 1 + 40 * 3 = 121 steps. k is captured by copy because the steps run after
    // this loop has ended.
    for (int k = 0; k < 40; ++k) {
      steps.push_back([&, k] { return i->SetPatchNameList(300 + k, patches); });
      steps.push_back([&, k] { return i->SetNoteNameList(300 + k, 5, patches); });
      steps.push_back([&, k] { return i->SetIsDrum(300 + k, 5, 1); });
    }
    int result = 1;
    std::size_t done = 0;
    bool fired = Inject(n, [&] {
      for (; done < steps.size(); ++done) {
        // The dump is taken before each step, since the steps that already succeeded have changed
        // the instrument and only the failing one must leave no trace.
        std::string was = dump::Instrument(*i);
        result = steps[done]();
        if (!result) {
          EXPECT_TRUE(sweep::Same(dump::Instrument(*i), was)) << "step " << done;
          // Leaving here skips the increment, so done names the failed step and reaches
          // steps.size() only when every step succeeded.
          break;
        }
      }
    });
    EXPECT_EQ(fired, result == 0);
    EXPECT_TRUE(fired || done == steps.size());
    instrworld::Reset();
    return fired;
  };
  Sweep("instrument_edits", run);
}

TEST_F(InstrumentSweep, ReadInstrumentFile) {
  // Running out of memory ends the read with what was read kept, and the read still succeeds;
  // reading the file again in full then gives what a clean read gives.
  ASSERT_TRUE(Exists(kExample));
  ASSERT_EQ(SeqReadInstrumentFile(kExample.c_str()), 1);
  const std::string clean = dump::InstrumentWorld();
  instrworld::Reset();
  auto run = [&](long n) {
    int result = -1;
    bool fired = Inject(n, [&] { result = SeqReadInstrumentFile(kExample.c_str()); });
    EXPECT_EQ(result, 1);
    // There is no Reset between the two reads: the second one works on top of whatever the
    // interrupted one kept, and must still end at the clean result without doubled or half-filled
    // entries.
    EXPECT_EQ(SeqReadInstrumentFile(kExample.c_str()), 1);
    EXPECT_TRUE(sweep::Same(dump::InstrumentWorld(), clean))
        << "after a read with allocation " << n << " failing";
    instrworld::Reset();
    return fired;
  };
  Sweep("instrument_file_read", run);
}

TEST_F(InstrumentSweep, WriteAndImportInstrumentFile) {
  MakeRichInstrument();
  ASSERT_EQ(SeqReadInstrumentFile(kExample.c_str()), 1);
  const std::string path = m_dir.File("out.ins");
  ASSERT_EQ(SeqWriteInstrumentFile(path.c_str()), 1);
  const std::string written = ReadAll(path);
  const std::string world = dump::InstrumentWorld();
  // A write either gives the same text or fails and leaves no file.
  auto write = [&](long n) {
    // The file of the run before must go, or a failed write would seem to have left one.
    std::remove(path.c_str());
    int result = -1;
    bool fired = Inject(n, [&] { result = SeqWriteInstrumentFile(path.c_str()); });
    if (result) {
      EXPECT_EQ(ReadAll(path), written);
    } else {
      EXPECT_FALSE(Exists(path));
    }
    EXPECT_TRUE(sweep::Same(dump::InstrumentWorld(), world));
    return fired;
  };
  Sweep("instrument_file_write", write);

  // The last run of the write sweep met no fault and so left a complete file at path, which the
  // import part reads. The world is emptied so that the instruments come from that file alone.
  instrworld::Reset();
  CSeqStringSet names;
  ASSERT_EQ(SeqReadInstrumentTitles(path.c_str(), &names), 1);
  ASSERT_GT(names.GetCount(), 1);
  ASSERT_EQ(SeqImportInstruments(path.c_str(), names), 1);
  const std::string imported = dump::InstrumentWorld();
  instrworld::Reset();
  auto import = [&](long n) {
    int result = -1;
    bool fired = Inject(n, [&] { result = SeqImportInstruments(path.c_str(), names); });
    // An import that meets a fault may report either result, and what it kept is not compared;
    // only a run without a fault must give the clean import's world.
    EXPECT_TRUE(result == 0 || result == 1);
    if (!fired) {
      EXPECT_TRUE(sweep::Same(dump::InstrumentWorld(), imported));
    }
    instrworld::Reset();
    return fired;
  };
  Sweep("instrument_import", import);
}

TEST_F(InstrumentSweep, AssignmentsFile) {
  CInstrument* module = MakeRichInstrument();
  CInstrument* other = CInstrument::Create("Other");
  g_pTheInstruments->Add(other);
  // Sixteen different pairs are set, odd channels to module and even ones to other: channel 5
  // gives the pair (2, 5) and module. This is where the limit of 16 entries below comes from.
  for (int channel = 0; channel < 16; ++channel)
    CTheInstrMap::Set(channel % 3, channel, channel & 1 ? module : other);
  const std::string path = m_dir.File("map.txt");
  ASSERT_EQ(CTheInstrMap::WriteFile(path.c_str()), 1);
  const std::string world = dump::InstrumentWorld();
  // A failed entry is left out; the read still succeeds and gives every entry it could keep.
  auto run = [&](long n) {
    // Only the map is reopened here. Reset would also destroy the two instruments that the
    // assignments file refers to, and the read could not find them again.
    CTheInstrMap::OnSeqClose();
    CTheInstrMap::OnSeqOpen();
    int result = -1;
    bool fired = Inject(n, [&] { result = CTheInstrMap::ReadFile(path.c_str()); });
    EXPECT_EQ(result, 1);
    long entries = CTheInstrMap::GetDict()->GetCount();
    EXPECT_LE(entries, 16);
    if (!fired) {
      EXPECT_TRUE(sweep::Same(dump::InstrumentWorld(), world));
    }
    return fired;
  };
  Sweep("assignments_read", run);
}

}  // namespace
