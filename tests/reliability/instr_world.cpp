/*
 * Sets up the engine's instrument globals for tests and takes them down again. Open fills the sets
 * and ends in Reset, which installs the default lists and opens the map afresh; a test calls Reset
 * between runs, and Close calls it once more before freeing what is left. The generated lists sit
 * in several sets at once, so g_generated is what decides their deletion.
 */
#include "instr_world.h"

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/name_list.h"

namespace instrworld {
namespace {
CNameList* g_generated[3] = {};

bool IsGenerated(const CNameList* list) {
  for (CNameList* g : g_generated)
    if (g == list) return true;
  return false;
}
}  // namespace

void Open() {
  g_pThePatchNames = new CNameListSet(16, 0);
  g_pTheNoteNames = new CNameListSet(16, 0);
  g_pTheCtrlNames = new CNameListSet(16, 0);
  g_generated[0] = CDiatonicNoteNames::Create("Diatonic", nullptr);
  g_generated[1] = CNumericNames0To127::Create("0..127", nullptr);
  g_generated[2] = CNumericNames1To128::Create("1..128", nullptr);
  g_pThePatchNames->Add(g_generated[1]);
  g_pThePatchNames->Add(g_generated[2]);
  g_pTheNoteNames->Add(g_generated[0]);
  g_pTheNoteNames->Add(g_generated[1]);
  g_pTheCtrlNames->Add(g_generated[1]);
  g_pTheInstruments = new CInstrumentSet(16, 0);
  g_pTheDefaultInstrument = CInstrument::Create("<default>");
  g_pTheInstruments->Add(g_pTheDefaultInstrument);
  CTheInstrMap::OnSeqOpen();
  Reset();
}

void Reset() {
  for (long i = g_pTheInstruments->GetCount() - 1; i >= 0; --i)
    if (g_pTheInstruments->GetAt(i) != g_pTheDefaultInstrument)
      CInstrument::Destroy(g_pTheInstruments->GetAt(i));
  // g_generated[1] is in all three sets, so generated lists are passed over here and deleted once,
  // in Close. The index is checked against the count again in case one delete shortens the set by
  // more than one entry.
  for (CNameListSet* set : {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames})
    for (long i = set->GetCount() - 1; i >= 0; --i)
      if (i < set->GetCount() && !IsGenerated(set->GetAt(i))) delete set->GetAt(i);
  CInstrument::SetDefaultPatchNames(g_generated[1]);
  CInstrument::SetDefaultNoteNames(g_generated[0]);
  CInstrument::SetDefaultCtrlNames(g_generated[1]);
  // The instruments destroyed above may still be assigned in the map.
  CTheInstrMap::OnSeqClose();
  CTheInstrMap::OnSeqOpen();
}

void Close() {
  Reset();
  CTheInstrMap::OnSeqClose();
  CInstrument::Destroy(g_pTheDefaultInstrument);
  g_pTheDefaultInstrument = nullptr;
  delete g_pTheInstruments;
  g_pTheInstruments = nullptr;
  for (CNameList*& g : g_generated) {
    delete g;
    g = nullptr;
  }
  delete g_pThePatchNames;
  delete g_pTheNoteNames;
  delete g_pTheCtrlNames;
  g_pThePatchNames = g_pTheNoteNames = g_pTheCtrlNames = nullptr;
  CInstrument::SetDefaultPatchNames(nullptr);
  CInstrument::SetDefaultNoteNames(nullptr);
  CInstrument::SetDefaultCtrlNames(nullptr);
}

}  // namespace instrworld
