// The engine-wide name lists and instruments as the engine builds them when it opens: three
// sets, the generated lists "Diatonic", "0..127" and "1..128", the defaults and "<default>",
// plus an open instrument map. Tear-down deletes every list and instrument, so that a test
// leaks nothing and the next one starts afresh.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "platform/system/memory.h"
#include "support/temp_dir.h"

class InstrFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's own registries, if an open engine left some, come back afterwards.
    m_saved = {g_pThePatchNames,
               g_pTheNoteNames,
               g_pTheCtrlNames,
               g_pTheInstruments,
               g_pTheDefaultInstrument,
               CInstrument::GetDefaultPatchNames(),
               CInstrument::GetDefaultNoteNames(),
               CInstrument::GetDefaultCtrlNames()};
    g_pThePatchNames = new CNameListSet(16, 0);
    g_pTheNoteNames = new CNameListSet(16, 0);
    g_pTheCtrlNames = new CNameListSet(16, 0);
    m_pDiatonic = CDiatonicNoteNames::Create("Diatonic", nullptr);
    m_p0To127 = CNumericNames0To127::Create("0..127", nullptr);
    m_p1To128 = CNumericNames1To128::Create("1..128", nullptr);
    ASSERT_TRUE(m_pDiatonic && m_p0To127 && m_p1To128);
    ASSERT_TRUE(g_pThePatchNames->Add(m_p0To127));
    ASSERT_TRUE(g_pThePatchNames->Add(m_p1To128));
    CInstrument::SetDefaultPatchNames(m_p0To127);
    ASSERT_TRUE(g_pTheNoteNames->Add(m_pDiatonic));
    ASSERT_TRUE(g_pTheNoteNames->Add(m_p0To127));
    CInstrument::SetDefaultNoteNames(m_pDiatonic);
    ASSERT_TRUE(g_pTheCtrlNames->Add(m_p0To127));
    CInstrument::SetDefaultCtrlNames(m_p0To127);
    g_pTheInstruments = new CInstrumentSet(16, 0);
    g_pTheDefaultInstrument = CInstrument::Create("<default>");
    ASSERT_TRUE(g_pTheDefaultInstrument && g_pTheInstruments->Add(g_pTheDefaultInstrument));
    ASSERT_TRUE(CTheInstrMap::OnSeqOpen());
  }

  void TearDown() override {
    sysmem::StopFailing();
    CTheInstrMap::OnSeqClose();
    // Instruments first (the default one last), then every list of the three sets.
    while (g_pTheInstruments->GetCount() > 1) {
      CInstrument* i = g_pTheInstruments->GetAt(0);
      if (i == g_pTheDefaultInstrument) i = g_pTheInstruments->GetAt(1);
      CInstrument::Destroy(i);
    }
    CInstrument::Destroy(g_pTheDefaultInstrument);
    g_pTheDefaultInstrument = nullptr;
    delete g_pTheInstruments;
    g_pTheInstruments = nullptr;
    for (CNameList* extra : m_extraLists) {
      long at;
      bool inSet = false;
      for (CNameListSet* set : {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames})
        inSet = inSet || set->CNameListPtrArray::Find(extra, &at);
      if (!inSet) delete extra;
    }
    for (CNameListSet* set : {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames})
      while (set->GetCount()) delete set->GetAt(0);  // deleting takes it out of every set
    delete g_pThePatchNames;
    delete g_pTheNoteNames;
    delete g_pTheCtrlNames;
    g_pThePatchNames = g_pTheNoteNames = g_pTheCtrlNames = nullptr;
    g_pThePatchNames = m_saved.patch;
    g_pTheNoteNames = m_saved.note;
    g_pTheCtrlNames = m_saved.ctrl;
    g_pTheInstruments = m_saved.instruments;
    g_pTheDefaultInstrument = m_saved.defaultInstrument;
    CInstrument::SetDefaultPatchNames(m_saved.defaultPatch);
    CInstrument::SetDefaultNoteNames(m_saved.defaultNote);
    CInstrument::SetDefaultCtrlNames(m_saved.defaultCtrl);
  }

  // A real list that the fixture deletes at the end unless a set still holds it.
  CRealNameList* NewList(const char* title, CNameList* base = nullptr) {
    CRealNameList* list = CRealNameList::Create(title, base);
    EXPECT_NE(list, nullptr);
    m_extraLists.push_back(list);
    return list;
  }
  // A real list added to a set (which the tear-down empties).
  CRealNameList* AddList(CNameListSet* set, const char* title, CNameList* base = nullptr) {
    CRealNameList* list = CRealNameList::Create(title, base);
    EXPECT_NE(list, nullptr);
    EXPECT_TRUE(set->Add(list));
    return list;
  }
  CInstrument* AddInstrument(const char* name) {
    CInstrument* i = CInstrument::Create(name);
    EXPECT_NE(i, nullptr);
    EXPECT_TRUE(g_pTheInstruments->Add(i));
    return i;
  }
  // Lists deleted by the test itself must be forgotten here.
  void Forget(CNameList* list) {
    for (auto it = m_extraLists.begin(); it != m_extraLists.end(); ++it)
      if (*it == list) {
        m_extraLists.erase(it);
        return;
      }
  }
  CNameList* FindList(CNameListSet* set, const char* title) {
    CNameList* found = nullptr;
    set->Find(title, &found);
    return found;
  }
  CInstrument* FindInstrument(const char* name) {
    CInstrument* found = nullptr;
    g_pTheInstruments->Find(name, &found);
    return found;
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static bool Exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f) std::fclose(f);
    return f != nullptr;
  }

  struct Saved {
    CNameListSet* patch;
    CNameListSet* note;
    CNameListSet* ctrl;
    CInstrumentSet* instruments;
    CInstrument* defaultInstrument;
    CNameList* defaultPatch;
    CNameList* defaultNote;
    CNameList* defaultCtrl;
  } m_saved{};
  CNameList* m_pDiatonic = nullptr;
  CNameList* m_p0To127 = nullptr;
  CNameList* m_p1To128 = nullptr;
  std::vector<CNameList*> m_extraLists;
  TempDir m_dir;
};
