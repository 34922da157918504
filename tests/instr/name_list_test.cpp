/*
 * Exercises the name lists that turn a number into a display name: lists generated from the
 * number, real lists with stored names, and the diatonic list that asks the application. A real
 * list looks among its own names, then along its chain of base lists, and ends in the decimal
 * number. Its texts live in a block heap shared by the real lists, whose limits and lifetime are
 * tested to the byte. The last tests delete lists that sets, other lists, instruments and defaults
 * still refer to, and check that each reference is dropped or replaced.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "instr_fixture.h"
#include "support/fault_inject.h"

namespace {

using NameLists = InstrFixture;

// White space goes from both ends but stays inside the title, and the characters = ; and " turn
// into - , and '. A title of nothing but white space ends up empty.
TEST(AssureValidTitle, CleansTitles) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a=b;c\"d\"  ", "a-b,c'd'"},
      {"\t\n Piano \r\v\f", "Piano"},
      {"   ", ""},
      {"", ""},
      {"in side", "in side"},
      {"==;;", "--,,"},
  };
  for (const Case& c : cases) {
    CString s(c.in);
    AssureValidTitle(&s);
    EXPECT_STREQ(s.GetText(), c.out) << "from \"" << c.in << "\"";
  }
  CString empty;
  AssureValidTitle(&empty);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(NameLists, ConstructorCleansTitle) {
  CRealNameList* list = NewList(" Drums=GM; \"A\" ");
  EXPECT_STREQ(list->m_strTitle.GetText(), "Drums-GM, 'A'");
}

// These names are computed from the number, so there is nothing to store or copy: Set is ignored,
// no name counts as defined, and cloning gives null.
TEST_F(NameLists, GeneratedNames) {
  EXPECT_STREQ(m_p0To127->Get(0), "0");
  EXPECT_STREQ(m_p0To127->Get(127), "127");
  EXPECT_STREQ(m_p1To128->Get(0), "1");
  EXPECT_STREQ(m_p1To128->Get(127), "128");
  EXPECT_TRUE(m_p0To127->IsReadOnly());
  EXPECT_FALSE(m_p0To127->IsNameDefined(5));
  EXPECT_EQ(m_p0To127->CreateClone("copy"), nullptr);
  m_p0To127->Set(5, "ignored");
  EXPECT_STREQ(m_p0To127->Get(5), "5");
  EXPECT_TRUE(m_pDiatonic->IsDiatonicNoteNames());
  EXPECT_FALSE(m_p0To127->IsDiatonicNoteNames());
}

// The value -1 is answered before stored names are consulted, so even a name set for it does not
// appear.
TEST_F(NameLists, MinusOneIsDashesForEveryKind) {
  CRealNameList* real = NewList("Real");
  real->Set(-1, "never shown");
  for (CNameList* list : {static_cast<CNameList*>(real), m_p0To127, m_p1To128, m_pDiatonic})
    EXPECT_STREQ(list->Get(-1), "---");
}

// Number 0 reads "1" through the base list, which counts from one. Without a base the decimal
// number appears, also for 200, which lies beyond 127.
TEST_F(NameLists, OwnNamesThenBaseThenDecimal) {
  CRealNameList* list = NewList("Mine", m_p1To128);
  list->Set(5, "Five");
  EXPECT_STREQ(list->Get(5), "Five");
  EXPECT_STREQ(list->Get(0), "1");
  CRealNameList* alone = NewList("Alone");
  alone->Set(5, "Five");
  EXPECT_STREQ(alone->Get(6), "6");
  EXPECT_STREQ(alone->Get(200), "200");
}

// An empty text and a null pointer both remove the entry, so a list never holds a blank name that
// would hide its base.
TEST_F(NameLists, SetReplacesAndEmptyRemoves) {
  CRealNameList* list = NewList("L");
  list->Set(5, "Piano");
  list->Set(5, "Organ");
  EXPECT_STREQ(list->Get(5), "Organ");
  EXPECT_EQ(list->GetCount(), 1);
  list->Set(5, "");
  EXPECT_FALSE(list->IsNameDefined(5));
  list->Set(6, "x");
  list->Set(6, nullptr);
  EXPECT_EQ(list->GetCount(), 0);
  list->Set(1, "a");
  list->Set(2, "b");
  list->Clear();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_STREQ(list->Get(1), "1");
}

// The search has to detect any repeated list, not just a return to its starting point, or the C
// and D loop would never end. It still asks A, B, C and D in turn, and the first name found wins,
// which is why C's name hides D's.
TEST_F(NameLists, BaseChainsThatLoopEndInDecimal) {
  // A -> B -> A: comes back to the start.
  CRealNameList* a = NewList("A");
  CRealNameList* b = NewList("B", a);
  a->m_pBasedOn = b;
  EXPECT_STREQ(a->Get(9), "9");
  // A -> B -> C -> D -> C: a loop that never comes back to A.
  CRealNameList* c = NewList("C");
  CRealNameList* d = NewList("D", c);
  b->m_pBasedOn = c;
  c->m_pBasedOn = d;
  EXPECT_STREQ(a->Get(9), "9");
  // Every list of such a chain is still asked.
  d->Set(9, "Nine");
  EXPECT_STREQ(a->Get(9), "Nine");
  c->Set(9, "Nine in C");
  EXPECT_STREQ(a->Get(9), "Nine in C");
  // A list based on itself.
  CRealNameList* self = NewList("Self");
  self->m_pBasedOn = self;
  EXPECT_STREQ(self->Get(3), "3");
}

TEST_F(NameLists, CloneCopiesNamesAndBase) {
  CRealNameList* list = NewList("Orig", m_p1To128);
  list->Set(0, "Zero");
  list->Set(127, "Last");
  CNameList* clone = list->CreateClone(" Copy ");
  ASSERT_NE(clone, nullptr);
  // The clone is in no set, so it is handed to the fixture's extra lists.
  m_extraLists.push_back(clone);
  EXPECT_STREQ(clone->m_strTitle.GetText(), "Copy");
  EXPECT_EQ(clone->m_pBasedOn, m_p1To128);
  EXPECT_STREQ(clone->Get(0), "Zero");
  EXPECT_STREQ(clone->Get(127), "Last");
  EXPECT_STREQ(clone->Get(5), "6");
  long at;
  // The qualified call searches by pointer, whereas the set's own Find goes by title.
  EXPECT_FALSE(g_pThePatchNames->CNameListPtrArray::Find(clone, &at));
  // The clone holds its own copies of the texts, so changing the original must not show through.
  list->Set(0, "Changed");
  EXPECT_STREQ(clone->Get(0), "Zero");
}

TEST_F(NameLists, RunningOutOfMemory) {
  CRealNameList* list = NewList("L");
  for (int n = 0; n < 16; ++n) list->Set(n, "kept");  // fills the dictionary's first reserve
  // Every allocation fails: the names stay away, nothing else changes.
  std::string blockSized(8187, 'b');
  sysmem::FailFrom(1);
  list->Set(16, "no room in the dictionary");
  list->Set(1, blockSized.c_str());  // needs a new heap block: the old name is gone too
  EXPECT_EQ(list->CreateClone("C"), nullptr);
  EXPECT_EQ(CRealNameList::Create("New", nullptr), nullptr);
  EXPECT_EQ(CNumericNames0To127::Create("N", nullptr), nullptr);
  sysmem::StopFailing();
  EXPECT_FALSE(list->IsNameDefined(16));
  EXPECT_FALSE(list->IsNameDefined(1));
  EXPECT_STREQ(list->Get(0), "kept");
  // Sixteen names less number 1, whose old text was dropped before the new one failed to find
  // room.
  EXPECT_EQ(list->GetCount(), 15);
  // A clone that would come out short of names is refused: fail each allocation in turn.
  for (int i = 0; i < 200; ++i) list->Set(i % 128, "name");
  for (long n = 1;; ++n) {
    CNameList* clone = nullptr;
    const bool fired = sweep::Inject(n, [&] { clone = list->CreateClone("C"); });
    if (!fired) {
      ASSERT_NE(clone, nullptr);
      delete clone;
      break;
    }
    // Some faults may be survived. A clone that does come back must then have the full number of
    // names.
    if (clone) {
      EXPECT_EQ(static_cast<CRealNameList*>(clone)->GetCount(), list->GetCount()) << "fault " << n;
      delete clone;
    }
  }
}

TEST_F(NameLists, HeapBlocks) {
  CRealNameList* list = NewList("Heap");
  CRealNameListHeap* heap = CRealNameList::GetHeap();
  ASSERT_NE(heap, nullptr);
  list->Set(1, "abc");
  const char* first = list->Get(1);
  list->Set(2, "de");
  // "abc" and its terminator take four bytes.
  EXPECT_EQ(list->Get(2), first + 4);  // texts follow each other in a block
  long blocks = heap->GetBlockCount();
  std::string big(8187, 'x');  // 8188 bytes with its terminator
  list->Set(3, big.c_str());
  const char* text = list->Get(3);
  EXPECT_EQ(heap->GetBlockCount(), blocks + 1);
  EXPECT_EQ(text, heap->GetNewestBlockText());
  EXPECT_EQ(heap->GetUsed(), CRealNameListHeap::kTextBytes);  // fills its block to the last byte
  EXPECT_EQ(std::string(text), big);

  // Even in an empty block, 8188 bytes take a new one.
  ASSERT_NE(heap->Alloc(0), nullptr);
  ASSERT_EQ(heap->GetUsed(), 0u);
  long before = heap->GetBlockCount();
  // A request fits if the bytes used plus its size stay below 8188. In an empty block 8187 passes
  // and 8188 does not, although a fresh block can take it whole.
  ASSERT_NE(heap->Alloc(8188), nullptr);
  EXPECT_EQ(heap->GetBlockCount(), before + 1);
  // 8187 bytes fit the empty block that is newest.
  heap->Alloc(0);
  before = heap->GetBlockCount();
  heap->Alloc(8187);
  EXPECT_EQ(heap->GetBlockCount(), before);
  // Nothing larger than a block is handed out; such a name is refused.
  EXPECT_EQ(heap->Alloc(8189), nullptr);
  // The terminator brings this to 8189 bytes, one more than a block holds.
  std::string tooLong(8188, 'y');
  list->Set(4, tooLong.c_str());
  EXPECT_FALSE(list->IsNameDefined(4));
}

TEST_F(NameLists, HeapLivesWithTheRealLists) {
  // The fixture's sets hold no real list: the heap goes with the last one.
  ASSERT_EQ(CRealNameList::GetHeap(), nullptr);
  CRealNameList* a = CRealNameList::Create("a", nullptr);
  CRealNameList* b = CRealNameList::Create("b", nullptr);
  EXPECT_NE(CRealNameList::GetHeap(), nullptr);
  delete a;
  EXPECT_NE(CRealNameList::GetHeap(), nullptr);
  b->Set(1, "still here");
  EXPECT_STREQ(b->Get(1), "still here");
  delete b;
  EXPECT_EQ(CRealNameList::GetHeap(), nullptr);
}

// Plays the application's part in naming notes and records the arguments it was given. The -1
// start values make a call that passes 0 distinguishable from no call.
class Formatter : public IDiatonicString {
 public:
  void FormatNoteName(int n, CEvent::ENHARMONICSPELLING spelling, int extra,
                      char* buffer) override {
    m_spelling = spelling;
    m_extra = extra;
    if (m_bOverlong) {
      // Fills all 12 bytes of the buffer, so the caller must put in the terminator itself.
      std::memset(buffer, 'Z', 12);  // no room left for the terminator
      return;
    }
    std::snprintf(buffer, 12, "N%d", n);
  }
  int m_spelling = -1;
  int m_extra = -1;
  bool m_bOverlong = false;
};

TEST_F(NameLists, DiatonicNamesComeFromTheApplication) {
  CDiatonicNoteNames* diatonic = static_cast<CDiatonicNoteNames*>(m_pDiatonic);
  SeqSetIDiatonicString(nullptr);
  EXPECT_STREQ(diatonic->Get(60), "60");
  EXPECT_STREQ(diatonic->Get(60, CEvent::Spelling2, 1), "60");
  Formatter f;
  SeqSetIDiatonicString(&f);
  EXPECT_STREQ(diatonic->Get(60), "N60");
  // The short form of Get passes 0 for both the spelling and the extra value.
  EXPECT_EQ(f.m_spelling, 0);
  EXPECT_EQ(f.m_extra, 0);
  EXPECT_STREQ(diatonic->Get(61, CEvent::Spelling3, 7), "N61");
  EXPECT_EQ(f.m_spelling, 3);
  EXPECT_EQ(f.m_extra, 7);
  // A list based on the diatonic list names through the application too.
  CRealNameList* drums = NewList("Drums", m_pDiatonic);
  drums->Set(36, "Kick");
  EXPECT_STREQ(drums->Get(36), "Kick");
  EXPECT_STREQ(drums->Get(40), "N40");
  // A name that fills the whole buffer is cut to 11 characters.
  f.m_bOverlong = true;
  EXPECT_STREQ(diatonic->Get(1), "ZZZZZZZZZZZ");
  // The formatter is a local object, so it has to be unregistered before the test returns. Names
  // are decimal again from here on.
  SeqSetIDiatonicString(nullptr);
  EXPECT_STREQ(drums->Get(40), "40");
}

// Titles are unique with case taken into account, and an empty title is allowed. Find treats null
// as the empty title and sets its result to null when it finds nothing.
TEST_F(NameLists, SetsKeepTitlesUnique) {
  CNameListSet set(16, 0);
  CRealNameList* a = NewList("Piano");
  CRealNameList* b = NewList("piano");
  CRealNameList* c = NewList("Piano");
  CRealNameList* untitled = NewList("");
  EXPECT_TRUE(set.Add(a));
  EXPECT_TRUE(set.Add(b));
  EXPECT_FALSE(set.Add(c));
  EXPECT_FALSE(set.Add(nullptr));
  EXPECT_TRUE(set.Add(untitled));
  EXPECT_EQ(set.GetCount(), 3);
  CNameList* found;
  EXPECT_TRUE(set.Find("piano", &found));
  EXPECT_EQ(found, b);
  EXPECT_TRUE(set.Find(nullptr, &found));
  EXPECT_EQ(found, untitled);
  EXPECT_FALSE(set.Find("PIANO", &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(set.Remove(a));
  EXPECT_FALSE(set.Remove(a));
  // With a gone, its title is free and the list refused earlier can join.
  EXPECT_TRUE(set.Add(c));
}

// One list is used in two sets, as the base of two others, and in four places of an instrument.
// Deleting it must clear each of these, or a later look-up would follow a dangling pointer.
TEST_F(NameLists, DeletingTellsEverySetAndInstrument) {
  CRealNameList* gm = AddList(g_pThePatchNames, "GM");
  ASSERT_TRUE(g_pTheNoteNames->Add(gm));
  CRealNameList* variation = AddList(g_pThePatchNames, "Variation", gm);
  CRealNameList* drums = AddList(g_pTheNoteNames, "Drums", gm);
  CInstrument* synth = AddInstrument("Synth");
  synth->SetPatchNameList(0, gm);
  synth->SetPatchNameList(1, gm);
  synth->SetNoteNameList(0, 0, gm);
  synth->SetControllerNameList(gm);
  delete gm;
  CNameList* found;
  EXPECT_FALSE(g_pThePatchNames->Find("GM", &found));
  EXPECT_FALSE(g_pTheNoteNames->Find("GM", &found));
  EXPECT_EQ(variation->m_pBasedOn, nullptr);
  EXPECT_EQ(drums->m_pBasedOn, nullptr);
  EXPECT_EQ(synth->m_patchNames.GetCount(), 0);
  EXPECT_EQ(synth->m_noteNames.GetCount(), 0);
  EXPECT_EQ(synth->GetControllerNameList(), m_p0To127);
}

TEST_F(NameLists, DeletedDefaultFallsBackToGeneratedList) {
  CRealNameList* gm = AddList(g_pThePatchNames, "General MIDI");
  CRealNameList* standard = AddList(g_pTheCtrlNames, "Standard");
  CRealNameList* drums = AddList(g_pTheNoteNames, "Drums");
  CInstrument::SetDefaultPatchNames(gm);
  CInstrument::SetDefaultCtrlNames(standard);
  CInstrument::SetDefaultNoteNames(drums);
  EXPECT_EQ(g_pTheDefaultInstrument->GetControllerNameList(), standard);
  CInstrument* synth = AddInstrument("Synth");
  EXPECT_EQ(synth->GetControllerNameList(), standard);
  delete gm;
  delete standard;
  delete drums;
  // Patch and controller defaults return to the list counting from 0, the note default to the
  // diatonic list.
  EXPECT_EQ(CInstrument::GetDefaultPatchNames(), m_p0To127);
  EXPECT_EQ(CInstrument::GetDefaultCtrlNames(), m_p0To127);
  EXPECT_EQ(CInstrument::GetDefaultNoteNames(), m_pDiatonic);
  EXPECT_EQ(g_pTheDefaultInstrument->GetControllerNameList(), m_p0To127);
  EXPECT_EQ(synth->GetControllerNameList(), m_p0To127);
  // The instrument has no patch entry of its own, so it follows whatever the default is now.
  EXPECT_EQ(synth->GetPatchNameList(0), m_p0To127);
}

}  // namespace
