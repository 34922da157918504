/*
 * Exercises instruments, which give patch, note and controller name lists and drum flags for a
 * bank and patch, and turn a bank number into MIDI messages. The fixture supplies the global sets
 * and generated lists the tests compare against. One table of bank cases drives two paths, sending
 * to a virtual output device and splitting into events, so both must agree message for message.
 * The stream tests then cover splitting a patch into a stream, folding bank messages back into it,
 * and a cached search for the bank and patch in force at a given time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "instr_fixture.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/midi_virtual.h"
#include "ports/midi_out_dev.h"
#include "support/fault_inject.h"

namespace {

using Instruments = InstrFixture;

// The bank comes before the patch in the argument list, and a bank of -1 makes an event that names
// no bank.
CEvent PatchEvent(int bank, int patch, int channel = 0, long time = 0) {
  CEvent e(CEvent::Patch, bank, patch);
  e.SetChan(channel);
  e.SetTime(time);
  return e;
}

CEvent ControlEvent(int controller, int value, int channel = 0, long time = 0) {
  CEvent e(CEvent::Control, controller, value);
  e.SetChan(channel);
  e.SetTime(time);
  return e;
}

// The name is trimmed at both ends and its equals sign becomes a hyphen. Bank 5 and patch 5 have
// no entries of their own, so those look-ups show the default answers.
TEST_F(Instruments, NewInstrumentTakesTheDefaults) {
  CInstrument* synth = AddInstrument("  Synth=1  ");
  EXPECT_STREQ(synth->m_strName.GetText(), "Synth-1");
  EXPECT_EQ(synth->m_nBankSelMethod, 0);
  EXPECT_EQ(synth->m_bUsesNotesAsControllers, 0);
  EXPECT_EQ(synth->GetControllerNameList(), m_p0To127);
  EXPECT_EQ(synth->GetPatchNameList(5), m_p0To127);
  EXPECT_EQ(synth->GetNoteNameList(5, 5), m_pDiatonic);
  EXPECT_EQ(synth->GetIsDrum(5, 5), 0);
  // The default instrument follows the default controller list; others keep theirs.
  CRealNameList* standard = AddList(g_pTheCtrlNames, "Standard");
  CInstrument::SetDefaultCtrlNames(standard);
  EXPECT_EQ(g_pTheDefaultInstrument->GetControllerNameList(), standard);
  EXPECT_EQ(synth->GetControllerNameList(), m_p0To127);
  // An instrument picks up the default controller list when it is created, so one made after the
  // change starts with the new list.
  EXPECT_EQ(AddInstrument("Later")->GetControllerNameList(), standard);
}

// The key holds the bank in its low 16 bits and the patch in its high 16 bits, with -1 standing
// for any. Bank 3 with any patch is 0xFFFF0003, which as a signed 32-bit value is -65533. The
// expected value goes through LONG so that the sign survives where long has 64 bits. Both halves
// must be read back as signed, or -1 would come out as 65535.
TEST_F(Instruments, KeysPackBankLowAndPatchHigh) {
  EXPECT_EQ(CInstrument::MakeKey(-1, -1), -1L);
  EXPECT_EQ(CInstrument::MakeKey(3, -1), static_cast<long>(static_cast<LONG>(0xFFFF0003u)));
  EXPECT_EQ(CInstrument::MakeKey(16383, 5), 0x00053FFFL);
  EXPECT_EQ(CInstrument::KeyBank(CInstrument::MakeKey(200, -1)), 200);
  EXPECT_EQ(CInstrument::KeyPatch(CInstrument::MakeKey(200, -1)), -1);
  EXPECT_EQ(CInstrument::KeyBank(CInstrument::MakeKey(-1, 7)), -1);
  EXPECT_EQ(CInstrument::KeyPatch(CInstrument::MakeKey(-1, 7)), 7);
}

// A look-up tries the exact bank and patch, then the bank with any patch, then any bank with any
// patch, and takes the first entry it finds. With the three note lists set, (0, 5) gives Exact,
// (0, 6) gives BankAny and (1, 5) gives AnyAny.
TEST_F(Instruments, LookupsFallBackToWiderEntries) {
  CInstrument* synth = AddInstrument("Synth");
  CRealNameList* anyAny = AddList(g_pTheNoteNames, "AnyAny");
  CRealNameList* bankAny = AddList(g_pTheNoteNames, "BankAny");
  CRealNameList* exact = AddList(g_pTheNoteNames, "Exact");
  synth->SetNoteNameList(-1, -1, anyAny);
  EXPECT_EQ(synth->GetNoteNameList(0, 5), anyAny);
  synth->SetNoteNameList(0, -1, bankAny);
  synth->SetNoteNameList(0, 5, exact);
  EXPECT_EQ(synth->GetNoteNameList(0, 5), exact);
  EXPECT_EQ(synth->GetNoteNameList(0, 6), bankAny);
  EXPECT_EQ(synth->GetNoteNameList(1, 5), anyAny);

  CRealNameList* bank3 = AddList(g_pThePatchNames, "Bank3");
  CRealNameList* anyBank = AddList(g_pThePatchNames, "AnyBank");
  synth->SetPatchNameList(3, bank3);
  EXPECT_EQ(synth->GetPatchNameList(3), bank3);
  EXPECT_EQ(synth->GetPatchNameList(4), m_p0To127);
  synth->SetPatchNameList(-1, anyBank);
  EXPECT_EQ(synth->GetPatchNameList(4), anyBank);
  // The default list removes the bank's entry, so the look-up falls back.
  synth->SetPatchNameList(3, m_p0To127);
  // What remains is the entry for any bank. The default list was not stored for bank 3, since a
  // stored one would hide AnyBank.
  EXPECT_EQ(synth->m_patchNames.GetCount(), 1);
  EXPECT_EQ(synth->GetPatchNameList(3), anyBank);
  // Here too the default list removes the exact entry, and the answer comes from the next wider
  // entry, not from the diatonic list that was passed in.
  synth->SetNoteNameList(0, 5, m_pDiatonic);
  EXPECT_EQ(synth->GetNoteNameList(0, 5), bankAny);

  // Drum flags follow the same widening order, but a flag of 0 is stored like any other value. It
  // has to be, because (0, any) set to 0 must override the 1 of (any, any) for bank 0.
  synth->SetIsDrum(-1, -1, 1);
  synth->SetIsDrum(0, -1, 0);
  synth->SetIsDrum(0, 9, 1);
  EXPECT_EQ(synth->GetIsDrum(0, 9), 1);
  EXPECT_EQ(synth->GetIsDrum(0, 8), 0);  // (0, any) is kept, also with 0
  EXPECT_EQ(synth->GetIsDrum(1, 8), 1);
  EXPECT_EQ(synth->m_drums.GetCount(), 3);
}

TEST_F(Instruments, ListUse) {
  CInstrument* synth = AddInstrument("Synth");
  CRealNameList* gm = AddList(g_pThePatchNames, "General MIDI");
  CRealNameList* drums = AddList(g_pTheNoteNames, "Drums");
  CRealNameList* ctrls = AddList(g_pTheCtrlNames, "Ctrls");
  synth->SetPatchNameList(0, gm);
  // Titles are compared here without regard to case, unlike the instrument set's Find, which tells
  // "Piano" from "PIANO".
  EXPECT_TRUE(synth->UsesPatchList("general midi"));
  EXPECT_FALSE(synth->UsesPatchList("Drums"));
  EXPECT_TRUE(synth->IsNameListInUse(gm));
  EXPECT_FALSE(synth->IsNameListInUse(drums));
  synth->SetNoteNameList(0, 0, drums);
  synth->SetControllerNameList(ctrls);
  EXPECT_TRUE(synth->IsNameListInUse(drums));
  EXPECT_TRUE(g_pTheInstruments->IsNameListInUse(ctrls));
  // Null means the default controller list, so the instrument lets go of its own list and nothing
  // in the set uses that list any more.
  synth->SetControllerNameList(nullptr);
  EXPECT_EQ(synth->GetControllerNameList(), m_p0To127);
  EXPECT_FALSE(g_pTheInstruments->IsNameListInUse(ctrls));
}

// The same list sits under two banks, so the removal must go on after its first hit. Bank 9 uses
// another list and has to survive.
TEST_F(Instruments, DeletingAListRemovesEveryEntryUsingIt) {
  CInstrument* synth = AddInstrument("Synth");
  CRealNameList* gm = AddList(g_pThePatchNames, "GM");
  CRealNameList* other = AddList(g_pThePatchNames, "Other");
  synth->SetPatchNameList(0, gm);
  synth->SetPatchNameList(8, gm);
  synth->SetPatchNameList(9, other);
  delete gm;
  EXPECT_EQ(synth->m_patchNames.GetCount(), 1);
  EXPECT_EQ(synth->GetPatchNameList(0), m_p0To127);
  EXPECT_EQ(synth->GetPatchNameList(9), other);
}

TEST_F(Instruments, CloneCopiesEverything) {
  CInstrument* synth = AddInstrument("Synth");
  CRealNameList* gm = AddList(g_pThePatchNames, "GM");
  CRealNameList* ctrls = AddList(g_pTheCtrlNames, "Ctrls");
  synth->SetPatchNameList(2, gm);
  // A patch list serves as a note list here, because one list may be used in both roles.
  synth->SetNoteNameList(2, 3, gm);
  synth->SetIsDrum(2, 3, 1);
  synth->SetControllerNameList(ctrls);
  synth->m_nBankSelMethod = 2;
  synth->m_bUsesNotesAsControllers = 1;
  CInstrument* clone = synth->CreateClone("Clone");
  ASSERT_NE(clone, nullptr);
  EXPECT_STREQ(clone->m_strName.GetText(), "Clone");
  EXPECT_EQ(clone->GetPatchNameList(2), gm);
  EXPECT_EQ(clone->GetNoteNameList(2, 3), gm);
  EXPECT_EQ(clone->GetIsDrum(2, 3), 1);
  EXPECT_EQ(clone->GetControllerNameList(), ctrls);
  EXPECT_EQ(clone->m_nBankSelMethod, 2);
  EXPECT_EQ(clone->m_bUsesNotesAsControllers, 1);
  // The clone is not added to the set, so the caller owns it and has to destroy it.
  EXPECT_FALSE(g_pTheInstruments->Find("Clone", nullptr));
  CInstrument::Destroy(clone);
  // Every failure along the way gives null and leaves nothing behind.
  for (long n = 1;; ++n) {
    // Each round makes the n-th fault point fail. Once n is larger than the number of points a
    // clone passes through, nothing fires, the clone must succeed and the loop ends.
    CInstrument* c = nullptr;
    const bool fired = sweep::Inject(n, [&] { c = synth->CreateClone("Clone"); });
    if (!fired) {
      EXPECT_NE(c, nullptr);
      CInstrument::Destroy(c);
      break;
    }
    EXPECT_EQ(c, nullptr) << "fault " << n;
  }
}

// Names must be unique within the set, with case taken into account: "piano" may join "Piano", but
// a second "Piano" is refused. A refused instrument still belongs to the caller, which is why c is
// destroyed by hand.
TEST_F(Instruments, SetsAndDeletion) {
  CInstrument* a = AddInstrument("Piano");
  CInstrument* b = CInstrument::Create("piano");
  CInstrument* c = CInstrument::Create("Piano");
  EXPECT_TRUE(g_pTheInstruments->Add(b));
  EXPECT_FALSE(g_pTheInstruments->Add(c));
  EXPECT_FALSE(g_pTheInstruments->Add(nullptr));
  CInstrument* found;
  EXPECT_TRUE(g_pTheInstruments->Find("Piano", &found));
  EXPECT_EQ(found, a);
  EXPECT_FALSE(g_pTheInstruments->Find("PIANO", &found));
  CInstrument::Destroy(c);
  // Deleting takes it out of the set and out of the map.
  CTheInstrMap::Set(0, 0, a);
  CTheInstrMap::Set(1, 9, a);
  CTheInstrMap::Set(-2, 3, a);
  CInstrument::Destroy(a);
  EXPECT_FALSE(g_pTheInstruments->Find("Piano", nullptr));
  EXPECT_FALSE(CTheInstrMap::IsInstrumentInUse(a));
  // The three map entries stay in place and now answer with the default instrument, so no port and
  // channel is left pointing at the deleted one.
  EXPECT_EQ(CTheInstrMap::GetDict()->GetCount(), 3);
  for (auto [port, channel] : {std::pair{0, 0}, {1, 9}, {-2, 3}})
    EXPECT_EQ(CTheInstrMap::Get(port, channel), g_pTheDefaultInstrument);
  CInstrument::Destroy(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Bank select

struct BankCase {
  // Selects how the bank number is sent; the values used here run from -1 to 7, and those outside
  // 0 to 3 know no way to send a bank.
  int method;
  int bank;
  int patch;
  std::vector<DWORD> sent;  // packed short messages on channel 3
};

// Method 0 sends controller 0 with bank / 128 and controller 32 with bank % 128, so bank 200 gives
// 1 and 72, and 16383 is the highest bank that fits. Method 1 sends controller 0 alone and takes
// banks up to 127. Method 2 sends controller 32 alone. Method 3 sends a program change of 100 +
// bank, capped at 127: bank 5 gives 105, while 27 and 40 both give 127. A bank that cannot be sent
// yields no messages at all, not even the program change.
std::vector<BankCase> BankCases() {
  using sysmidi::PackShort;
  return {
      {0, 200, 5, {PackShort(0xB3, 0, 1), PackShort(0xB3, 32, 72), PackShort(0xC3, 5)}},
      {0, 0, 0, {PackShort(0xB3, 0, 0), PackShort(0xB3, 32, 0), PackShort(0xC3, 0)}},
      {0, 16383, 1, {PackShort(0xB3, 0, 127), PackShort(0xB3, 32, 127), PackShort(0xC3, 1)}},
      {0, 16384, 1, {}},
      {1, 127, 2, {PackShort(0xB3, 0, 127), PackShort(0xC3, 2)}},
      {1, 128, 2, {}},
      {2, 9, 3, {PackShort(0xB3, 32, 9), PackShort(0xC3, 3)}},
      {3, 40, 4, {PackShort(0xC3, 127), PackShort(0xC3, 4)}},
      {3, 5, 4, {PackShort(0xC3, 105), PackShort(0xC3, 4)}},
      {3, 27, 4, {PackShort(0xC3, 127), PackShort(0xC3, 4)}},
      {3, -2, 4, {}},
      {4, 1, 4, {}},
      {-1, 1, 4, {}},
      // No bank: only the program change, whatever the method.
      {0, -1, 6, {PackShort(0xC3, 6)}},
      {3, -1, 6, {PackShort(0xC3, 6)}},
      {7, -1, 6, {PackShort(0xC3, 6)}},
  };
}

class BankSelect : public InstrFixture {
 protected:
  // The base fixture goes up first and comes down last. The output added after the reset is the
  // one opened as device 0.
  void SetUp() override {
    InstrFixture::SetUp();
    ASSERT_EQ(sysmidi::UseDriver("virtual"), sysmidi::kMidiOk);
    sysmidi::virt::Reset();
    sysmidi::virt::AddOutput("Module");
  }
  void TearDown() override {
    sysmidi::virt::Reset();
    InstrFixture::TearDown();
  }
};

TEST_F(BankSelect, SendsTheMessagesOfTheMethod) {
  CInstrument* synth = AddInstrument("Synth");
  CMidiOutDev device(0);
  ASSERT_TRUE(device.Open());
  for (const BankCase& c : BankCases()) {
    synth->m_nBankSelMethod = static_cast<SHORT>(c.method);
    // The log is cleared for each case so that it holds just the messages of this one call.
    sysmidi::virt::ClearLog();
    // The event's own channel is not the one sent on.
    synth->SendBankAndPatch(PatchEvent(c.bank, c.patch, 9), 3, &device);
    std::vector<DWORD> sent;
    for (const auto& s : sysmidi::virt::Log()) sent.push_back(s.msg);
    EXPECT_EQ(sent, c.sent) << "method " << c.method << " bank " << c.bank;
  }
  // A closed device or none sends nothing and does not fail.
  device.Close();
  sysmidi::virt::ClearLog();
  synth->SendBankAndPatch(PatchEvent(1, 1), 0, &device);
  synth->SendBankAndPatch(PatchEvent(1, 1), 0, nullptr);
  EXPECT_EQ(sysmidi::virt::LogSize(), 0u);
}

// Runs the same table through the version that fills an array. The events must take over the time
// and channel of the patch event, where sending takes its channel as an argument.
TEST_F(Instruments, SeparatesIntoEvents) {
  CInstrument* synth = AddInstrument("Synth");
  for (const BankCase& c : BankCases()) {
    synth->m_nBankSelMethod = static_cast<SHORT>(c.method);
    // Three places are enough for the longest result, two controllers and a program change.
    CEvent events[3];
    unsigned n = synth->SeparateBankAndPatch(PatchEvent(c.bank, c.patch, 3, 480), events);
    // This must stop the test on a mismatch, since the loop below indexes both the events and the
    // expected messages by n.
    ASSERT_EQ(n, c.sent.size()) << "method " << c.method << " bank " << c.bank;
    for (unsigned i = 0; i < n; ++i) {
      const CEvent& e = events[i];
      EXPECT_EQ(e.GetTime(), 480);
      EXPECT_EQ(e.GetChan(), 3);
      // A program change carries one data byte, so its second one is taken as 0 to match the
      // packed form in the table.
      EXPECT_EQ(
          sysmidi::PackShort(static_cast<BYTE>(e.GetStatus()), static_cast<BYTE>(e.GetData1()),
                             static_cast<BYTE>(e.GetType() == CEvent::Control ? e.GetData2() : 0)),
          c.sent[i]);
      if (e.GetType() == CEvent::Patch) {
        // The bank has already been expressed by the messages before it; leaving it on the patch
        // event would state it twice.
        EXPECT_EQ(e.GetBank(), -1);
      }
    }
  }
}

class BankEvents : public InstrFixture {
 protected:
  void SetUp() override {
    InstrFixture::SetUp();
    m_pStream = CStream::Create(nullptr, 0, CStream::AutoShrink, CStream::TakeStream);
    ASSERT_NE(m_pStream, nullptr);
  }
  void TearDown() override {
    CStream::Destroy(m_pStream);
    InstrFixture::TearDown();
  }
  // A failed assertion in here leaves just this helper, not the calling test.
  void Append(const CEvent& e) { ASSERT_TRUE(m_pStream->InsertAt(m_pStream->GetCount(), e)); }
  CStream* m_pStream = nullptr;
};

// Index 1 lies between the events at 0 and 960, so the three new events keep the stream in time
// order and the pan event moves from index 1 to 4.
TEST_F(BankEvents, SeparateInsertsIntoTheStream) {
  CInstrument* synth = AddInstrument("Synth");
  Append(ControlEvent(7, 100, 0, 0));
  Append(ControlEvent(10, 64, 0, 960));
  ASSERT_TRUE(synth->SeparateBankAndPatch(PatchEvent(200, 5, 2, 480), m_pStream, 1));
  ASSERT_EQ(m_pStream->GetCount(), 5);
  EXPECT_EQ(m_pStream->GetAt(1).GetController(), 0);
  EXPECT_EQ(m_pStream->GetAt(1).GetValue(), 1);
  EXPECT_EQ(m_pStream->GetAt(2).GetController(), 32);
  EXPECT_EQ(m_pStream->GetAt(2).GetValue(), 72);
  EXPECT_EQ(m_pStream->GetAt(3).GetType(), CEvent::Patch);
  EXPECT_EQ(m_pStream->GetAt(3).GetPatch(), 5);
  EXPECT_EQ(m_pStream->GetAt(3).GetBank(), -1);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(m_pStream->GetAt(i).GetTime(), 480);
    EXPECT_EQ(m_pStream->GetAt(i).GetChan(), 2);
  }
  EXPECT_EQ(m_pStream->GetAt(4).GetController(), 10);
  synth->m_nBankSelMethod = 1;
  // Method 1 cannot express bank 128. The call reports failure and the stream keeps its five
  // events.
  EXPECT_FALSE(synth->SeparateBankAndPatch(PatchEvent(128, 5), m_pStream, 0));
  EXPECT_EQ(m_pStream->GetCount(), 5);
}

// Undoes method 3: program 110 five ticks earlier is read as bank 110 - 100 = 10. That event is
// removed and the patch goes in with the bank, at its own time of 100, so the count stays at one.
TEST_F(BankEvents, CombineFoldsProgramChangeBank) {
  Append(PatchEvent(-1, 110, 4, 95));
  ASSERT_TRUE(CInstrument::CombineBankAndPatch(PatchEvent(-1, 3, 4, 100), m_pStream, 1));
  ASSERT_EQ(m_pStream->GetCount(), 1);
  EXPECT_EQ(m_pStream->GetAt(0).GetPatch(), 3);
  EXPECT_EQ(m_pStream->GetAt(0).GetBank(), 10);
  EXPECT_EQ(m_pStream->GetAt(0).GetTime(), 100);
}

TEST_F(BankEvents, CombineLeavesDistantOrForeignMessages) {
  struct Case {
    CEvent before;
    long patchTime;
  } cases[] = {
      {PatchEvent(-1, 110, 4, 80), 100},  // twenty ticks before
      {PatchEvent(-1, 99, 4, 95), 100},   // below 100: an ordinary program change
      {PatchEvent(-1, 110, 5, 95), 100},  // another channel
      {ControlEvent(32, 5, 4, 0), 121},   // 121 ticks before
      {ControlEvent(0, 5, 4, 0), 121},   {ControlEvent(32, 5, 4, 130), 100},  // after the patch
      {ControlEvent(7, 5, 4, 100), 100},  // not a bank controller
  };
  for (const Case& c : cases) {
    m_pStream->RemoveAll();
    Append(c.before);
    // Finding nothing to fold is not a failure. The patch is still inserted after the untouched
    // message, and the bank 7 it arrived with is replaced by -1.
    ASSERT_TRUE(CInstrument::CombineBankAndPatch(PatchEvent(7, 3, 4, c.patchTime), m_pStream, 1));
    ASSERT_EQ(m_pStream->GetCount(), 2);
    EXPECT_EQ(m_pStream->GetAt(1).GetBank(), -1);  // the patch carries no bank then
    EXPECT_EQ(m_pStream->GetAt(1).GetPatch(), 3);
  }
}

TEST_F(BankEvents, CombineFoldsControllers) {
  Append(ControlEvent(64, 127, 4, 0));
  Append(ControlEvent(0, 2, 4, 10));
  Append(ControlEvent(32, 5, 4, 10));
  // The bank controllers lie 110 ticks before the patch, which is still close enough. They combine
  // to 2 * 128 + 5 = 261 and are removed, while controller 64 stays at index 0.
  ASSERT_TRUE(CInstrument::CombineBankAndPatch(PatchEvent(-1, 3, 4, 120), m_pStream, 3));
  ASSERT_EQ(m_pStream->GetCount(), 2);
  EXPECT_EQ(m_pStream->GetAt(1).GetBank(), 261);
  EXPECT_EQ(m_pStream->GetAt(0).GetController(), 64);
  // Control 0 alone, and control 32 alone.
  m_pStream->RemoveAll();
  Append(ControlEvent(0, 3, 4, 0));
  ASSERT_TRUE(CInstrument::CombineBankAndPatch(PatchEvent(-1, 1, 4, 0), m_pStream, 1));
  EXPECT_EQ(m_pStream->GetAt(0).GetBank(), 3);
  m_pStream->RemoveAll();
  Append(ControlEvent(32, 9, 4, 0));
  ASSERT_TRUE(CInstrument::CombineBankAndPatch(PatchEvent(-1, 1, 4, 0), m_pStream, 1));
  EXPECT_EQ(m_pStream->GetAt(0).GetBank(), 9);
  // A program change bank ends the folding: a control 0 before it stays.
  m_pStream->RemoveAll();
  Append(ControlEvent(0, 1, 4, 0));
  Append(PatchEvent(-1, 104, 4, 0));
  // Program 104 gives bank 4 and is removed. Controller 0 is left alone even though it has the
  // same channel and time.
  ASSERT_TRUE(CInstrument::CombineBankAndPatch(PatchEvent(-1, 1, 4, 0), m_pStream, 2));
  ASSERT_EQ(m_pStream->GetCount(), 2);
  EXPECT_EQ(m_pStream->GetAt(1).GetBank(), 4);
  // The patch event may be a record of the stream itself.
  m_pStream->RemoveAll();
  Append(ControlEvent(32, 6, 4, 0));
  Append(PatchEvent(-1, 2, 4, 0));
  // Removing the controller shifts the records, so the patch must be read before the stream
  // changes. The folded patch lands at index 0 and the original record remains behind it.
  ASSERT_TRUE(CInstrument::CombineBankAndPatch(m_pStream->GetAt(1), m_pStream, 1));
  ASSERT_EQ(m_pStream->GetCount(), 2);
  EXPECT_EQ(m_pStream->GetAt(0).GetBank(), 6);
  EXPECT_EQ(m_pStream->GetAt(0).GetPatch(), 2);
  // An index outside the stream is refused.
  EXPECT_FALSE(CInstrument::CombineBankAndPatch(PatchEvent(-1, 1), m_pStream, 5));
  EXPECT_FALSE(CInstrument::CombineBankAndPatch(PatchEvent(-1, 1), m_pStream, -1));
}

// The cache remembers the time, scan position and result of its last search. A later time
// continues from there, an earlier one starts over, and the same time is answered without looking
// at the stream.
TEST_F(BankEvents, FindBankPatch) {
  CSeq* seq = CSeq::Create();
  ASSERT_NE(seq, nullptr);
  CTrack* track = CTrack::Create(seq, 1);
  ASSERT_NE(track, nullptr);
  track->SetBank(7);
  track->SetPatch(9);
  CFindBankPatch cache;
  cache.Invalidate();
  // Empty stream: the track's.
  cache.FindBankPatch(*track, *m_pStream, 100);
  EXPECT_EQ(cache.m_nBank, 7);
  EXPECT_EQ(cache.m_nPatch, 9);

  Append(ControlEvent(7, 100, 0, 0));
  Append(PatchEvent(1, 10, 0, 100));
  Append(ControlEvent(7, 90, 0, 150));
  Append(PatchEvent(2, 20, 0, 200));
  Append(ControlEvent(7, 80, 0, 300));
  cache.Invalidate();
  cache.FindBankPatch(*track, *m_pStream, 50);
  EXPECT_EQ(cache.m_nBank, 7);  // before the first patch event
  EXPECT_EQ(cache.m_nPatch, 9);
  // Zero tells that no patch event was found, so bank and patch are those of the track.
  EXPECT_EQ(cache.m_bFound, 0);
  // An event at exactly the requested time already counts.
  cache.FindBankPatch(*track, *m_pStream, 100);
  EXPECT_EQ(cache.m_nBank, 1);
  EXPECT_EQ(cache.m_nPatch, 10);
  cache.FindBankPatch(*track, *m_pStream, 170);  // scans only what is new; keeps the result
  EXPECT_EQ(cache.m_nPatch, 10);
  cache.FindBankPatch(*track, *m_pStream, 1000);
  EXPECT_EQ(cache.m_nBank, 2);
  EXPECT_EQ(cache.m_nPatch, 20);
  EXPECT_EQ(cache.m_ixScan, 4);                  // no event later: the last index
  cache.FindBankPatch(*track, *m_pStream, 120);  // earlier: a fresh scan
  EXPECT_EQ(cache.m_nPatch, 10);

  // The same time answers from the cache, until invalidated.
  track->SetPatch(55);
  // The patch at 100 is gone and the next one is at 200, so a fresh search for 120 finds none and
  // falls back to the track's new patch. Whoever edits the stream or the track therefore has to
  // invalidate the cache.
  m_pStream->RemoveAt(1);
  cache.FindBankPatch(*track, *m_pStream, 120);
  EXPECT_EQ(cache.m_nPatch, 10);
  cache.Invalidate();
  cache.FindBankPatch(*track, *m_pStream, 120);
  EXPECT_EQ(cache.m_nPatch, 55);

  // The cached time is rescaled to the new resolution: 1000 * 480 / 120 = 4000.
  cache.m_lTime = 1000;
  cache.OnNewPPQ(120, 480);
  EXPECT_EQ(cache.m_lTime, 4000);
  cache.OnNewPPQ(480, 7);
  EXPECT_EQ(cache.m_lTime, 58);  // 4000 * 7 / 480 = 58.33, truncated
  // An old resolution of 0 gives no ratio to scale by, so the cache is marked invalid instead of
  // dividing.
  cache.OnNewPPQ(0, 96);
  EXPECT_EQ(cache.m_bInvalid, 1);
  CSeq::Destroy(seq);
}

}  // namespace
