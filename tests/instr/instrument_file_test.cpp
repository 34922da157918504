/*
 * Checks reading, writing, importing and exporting of instrument definition files against the
 * engine-wide name list and instrument sets that the fixture sets up. Most tests put a text into a
 * temporary file, read it into the sets, and then look at the sets directly or write them out and
 * compare the bytes. Describe turns the sets into text, so that two states can be compared as
 * strings, and Restart gives a clean state between two reads in one test. Other tests force
 * failures, with a limit on file size or with memory requests that fail, and check what is left
 * behind. The files ReadFrom makes share one name, so a new read overwrites the text of the one
 * before.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "instr/instrument_file.h"
#include "instr_fixture.h"
#include "write_failure.h"

namespace {

// Starts with a newline of its own, so a header is set off from whatever precedes it. The example
// file test also searches for this text to find where the written part begins, so it must match
// the writer's separator exactly.
const std::string kRule = "\n; " + std::string(70, '-') + "\n\n";
std::string Header(const char* section) { return kRule + "." + section + "\n\n"; }
// What a write gives for a fresh fixture: four bare headers. The generated lists and "<default>"
// are in the sets at that point but leave no lines.
const std::string kEmptyFile = Header("Patch Names") + Header("Note Names") +
                               Header("Controller Names") + Header("Instrument Definitions");

// A file that uses every kind of line, written by hand as users write them: comments, lines
// to ignore, bases defined later in their section, odd letter case, "*" banks and patches,
// drum entries, a section the engine does not know, and the default instrument.
const char kRichFile[] =
    "; A rich definition file.\n"
    "text before any section\n"
    "[Before]\n"
    "0=ignored\n"
    ".Patch Names\n"
    "\n"
    "[Bank Variations]\n"
    "BasedOn=General MIDI\n"
    "0=Variation Piano\n"
    "   not a name line\n"
    "[General MIDI]\n"
    "0=Acoustic Grand Piano\n"
    "1=Bright Acoustic Piano\n"
    "127=Gunshot\n"
    "128=Out of range\n"
    " 5=leading blank\n"
    "6\n"
    "10=Ten=with equals\n"
    "11=  blanks kept  \n"
    "[Counted]\n"
    "basedon=1..128\n"
    "3=Three\n"
    "4=Four\n"
    "4=\n"
    ".note names\n"
    "[Kit Extra]\n"
    "BASEDON=Kit\n"
    "27=High Q\n"
    "[Kit]\n"
    "BasedOn=Diatonic\n"
    "35=Acoustic Bass Drum\n"
    "; a comment\n"
    "36=Bass Drum 1\n"
    "[Empty List] with trailing text\n"
    ".Controller Names\n"
    "[Standard]\n"
    "0=Bank Select\n"
    "7=Volume\n"
    "[Synth Ctrls]\n"
    "BasedOn=Standard\n"
    "74=Cutoff\n"
    ".Unknown Section\n"
    "[Ignored]\n"
    "0=Ignored\n"
    ".Instrument Definitions\n"
    "\n"
    "BankSelMethod=1\n"
    "[Synth One]\n"
    "BankSelMethod=2\n"
    "UsesNotesAsControllers=1\n"
    "Control=Synth Ctrls\n"
    "Patch[*]=General MIDI\n"
    "Patch[0]=Bank Variations\n"
    "patch[1]=Counted\n"
    "  PATCH[16383]=Counted\n"
    "Key[*,*]=Kit\n"
    "Key[0,*]=Kit Extra\n"
    "key[5,7]=Kit\n"
    "Drum[*,*]=0\n"
    "Drum[0,*]=yes\n"
    "Drum[127,127]=True\n"
    "Drum[5,5]=no\n"
    "Drum[1,1]=1\n"
    "[Drum Machine]\n"
    "BankSelMethod=3\n"
    "BankSelMethod=9\n"
    "Key[*,*]=Kit\n"
    "Drum[*,*]=Y\n"
    "Patch[-5]=Counted\n"
    "Patch[2]=No Such List\n"
    "[<default>]\n"
    "Patch[*]=Counted\n"
    "[Plain]\n";

// Adds to the fixture a text dump of the sets and short ways to read from and write to files in
// the temporary directory.
class InstrumentFiles : public InstrFixture {
 protected:
  // Everything the engine-wide sets say, one line per fact, in set order. Drum entries with
  // flag 0 are left out: they are not kept by a file.
  std::string Describe() {
    std::ostringstream s;
    const char* names[] = {"patch", "note", "ctrl"};
    CNameListSet* sets[] = {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames};
    for (int k = 0; k < 3; ++k) {
      for (long i = 0; i < sets[k]->GetCount(); ++i) {
        CNameList* list = sets[k]->GetAt(i);
        s << names[k] << " [" << list->m_strTitle.GetText() << "]";
        if (list->m_pBasedOn) s << " on [" << list->m_pBasedOn->m_strTitle.GetText() << "]";
        s << "\n";
        // IsNameDefined tells a list's own names from inherited ones, which Get would mix in.
        // "Counted" has no name of its own for 4, yet Get(4) answers "5" from its base "1..128".
        for (int n = 0; n < 128; ++n)
          if (list->IsNameDefined(n)) s << "  " << n << "=" << list->Get(n) << "\n";
      }
    }
    // The defaults belong to the state too, since reading a file can replace them: "General MIDI"
    // becomes the default patch list and "Standard" the default controller list.
    s << "defaults " << CInstrument::GetDefaultPatchNames()->m_strTitle.GetText() << " / "
      << CInstrument::GetDefaultNoteNames()->m_strTitle.GetText() << " / "
      << CInstrument::GetDefaultCtrlNames()->m_strTitle.GetText() << "\n";
    for (long i = 0; i < g_pTheInstruments->GetCount(); ++i) {
      CInstrument* in = g_pTheInstruments->GetAt(i);
      s << "instrument [" << in->m_strName.GetText() << "] method " << in->m_nBankSelMethod
        << " notes " << in->m_bUsesNotesAsControllers << " ctrl "
        << in->GetControllerNameList()->m_strTitle.GetText() << "\n";
      for (long j = 0; j < in->m_patchNames.GetCount(); ++j) {
        long key;
        CNameList* list;
        // Bank and patch share one packed key, which KeyBank and KeyPatch take apart again. A "*"
        // comes out as -1.
        in->m_patchNames.GetAt(j, &key, &list);
        s << "  patch " << CInstrument::KeyBank(key) << " " << list->m_strTitle.GetText() << "\n";
      }
      for (long j = 0; j < in->m_noteNames.GetCount(); ++j) {
        long key;
        CNameList* list;
        in->m_noteNames.GetAt(j, &key, &list);
        s << "  key " << CInstrument::KeyBank(key) << "," << CInstrument::KeyPatch(key) << " "
          << list->m_strTitle.GetText() << "\n";
      }
      for (long j = 0; j < in->m_drums.GetCount(); ++j) {
        long key;
        int flag;
        in->m_drums.GetAt(j, &key, &flag);
        // An explicit "no" stays in memory as an entry with flag 0 but is not written. Printing it
        // would make the state before a round trip differ from the state after it.
        if (flag)
          s << "  drum " << CInstrument::KeyBank(key) << "," << CInstrument::KeyPatch(key) << "\n";
      }
    }
    return s.str();
  }
  // Back to the state of a freshly opened engine.
  void Restart() {
    // Deletes the lists and instruments and builds new ones, so pointers a test fetched earlier
    // are dead afterwards. The temporary directory is left alone, and files written before can
    // still be read.
    TearDown();
    SetUp();
  }
  std::string Path(const char* name) { return m_dir.File(name); }
  // Gives back the reader's result, nonzero when the file could be read. The text is written in
  // binary mode, so carriage returns and junk bytes reach the reader unchanged.
  int ReadFrom(const std::string& text) {
    std::string path = Path("in.ins");
    WriteText(path, text);
    return SeqReadInstrumentFile(path.c_str());
  }
  std::string WrittenFile() {
    std::string path = Path("out.ins");
    EXPECT_TRUE(SeqWriteInstrumentFile(path.c_str()));
    return ReadText(path);
  }
};

TEST_F(InstrumentFiles, ReadsEveryKindOfLine) {
  ASSERT_TRUE(ReadFrom(kRichFile));
  CNameList* gm = FindList(g_pThePatchNames, "General MIDI");
  CNameList* variations = FindList(g_pThePatchNames, "Bank Variations");
  CNameList* counted = FindList(g_pThePatchNames, "Counted");
  CNameList* kit = FindList(g_pTheNoteNames, "Kit");
  CNameList* kitExtra = FindList(g_pTheNoteNames, "Kit Extra");
  CNameList* standard = FindList(g_pTheCtrlNames, "Standard");
  CNameList* synthCtrls = FindList(g_pTheCtrlNames, "Synth Ctrls");
  ASSERT_TRUE(gm && variations && counted && kit && kitExtra && standard && synthCtrls);
  EXPECT_NE(FindList(g_pTheNoteNames, "Empty List"), nullptr);
  EXPECT_EQ(FindList(g_pThePatchNames, "Before"), nullptr);
  EXPECT_EQ(FindList(g_pThePatchNames, "Ignored"), nullptr);
  EXPECT_EQ(FindInstrument("Ignored"), nullptr);

  // Names: out of range, leading blanks and lines without "=" are ignored; the text runs to
  // the end of the line; an empty text removes the name.
  EXPECT_STREQ(gm->Get(127), "Gunshot");
  EXPECT_FALSE(gm->IsNameDefined(5));
  EXPECT_FALSE(gm->IsNameDefined(6));
  EXPECT_STREQ(gm->Get(10), "Ten=with equals");
  EXPECT_STREQ(gm->Get(11), "  blanks kept  ");
  // The five are 0, 1, 10, 11 and 127. Number 128 is out of range, " 5=" starts with a blank and
  // "6" has no "=".
  EXPECT_EQ(static_cast<CRealNameList*>(gm)->GetCount(), 5);
  EXPECT_FALSE(counted->IsNameDefined(4));
  // Bases, also on lists that come later in their section.
  EXPECT_EQ(variations->m_pBasedOn, gm);
  // "Bank Variations" names its base before that list appears in the file, so a base cannot be
  // settled at the moment its line is read. Name 1 then comes through the base.
  EXPECT_STREQ(variations->Get(1), "Bright Acoustic Piano");
  EXPECT_EQ(counted->m_pBasedOn, m_p1To128);
  // "4=Four" was taken back by "4=", so the lookup falls through to "1..128", which counts from
  // one and calls 4 "5".
  EXPECT_STREQ(counted->Get(4), "5");
  EXPECT_EQ(kitExtra->m_pBasedOn, kit);
  EXPECT_EQ(kit->m_pBasedOn, m_pDiatonic);
  EXPECT_EQ(synthCtrls->m_pBasedOn, standard);
  EXPECT_EQ(CInstrument::GetDefaultPatchNames(), gm);
  EXPECT_EQ(CInstrument::GetDefaultCtrlNames(), standard);
  EXPECT_EQ(CInstrument::GetDefaultNoteNames(), m_pDiatonic);

  CInstrument* synth = FindInstrument("Synth One");
  CInstrument* machine = FindInstrument("Drum Machine");
  ASSERT_TRUE(synth && machine && FindInstrument("Plain"));
  // "<default>", "Synth One", "Drum Machine" and "Plain". The "[<default>]" title in the file adds
  // no second instrument.
  EXPECT_EQ(g_pTheInstruments->GetCount(), 4);
  EXPECT_EQ(synth->m_nBankSelMethod, 2);
  EXPECT_EQ(synth->m_bUsesNotesAsControllers, 1);
  EXPECT_EQ(synth->GetControllerNameList(), synthCtrls);
  // Four Patch lines leave three entries, for banks 0, 1 and 16383. The "Patch[*]" line adds none,
  // and bank 2 below still gets the same list by falling back to the default.
  EXPECT_EQ(synth->m_patchNames.GetCount(), 3);  // "General MIDI" is the default by then
  EXPECT_EQ(synth->GetPatchNameList(0), variations);
  EXPECT_EQ(synth->GetPatchNameList(1), counted);
  EXPECT_EQ(synth->GetPatchNameList(16383), counted);
  EXPECT_EQ(synth->GetPatchNameList(2), gm);
  // The most specific entry wins: 0,3 is answered by "Key[0,*]", 5,7 by its own line, and 9,9 by
  // "Key[*,*]".
  EXPECT_EQ(synth->GetNoteNameList(0, 3), kitExtra);
  EXPECT_EQ(synth->GetNoteNameList(5, 7), kit);
  EXPECT_EQ(synth->GetNoteNameList(9, 9), kit);
  EXPECT_EQ(synth->GetIsDrum(0, 50), 1);
  EXPECT_EQ(synth->GetIsDrum(127, 127), 1);
  EXPECT_EQ(synth->GetIsDrum(5, 5), 0);
  EXPECT_EQ(synth->GetIsDrum(9, 9), 0);
  // Five Drum lines, five entries: the two that say no are kept as well, because a "no" for one
  // patch has to be able to override a wider "yes".
  EXPECT_EQ(synth->m_drums.GetCount(), 5);
  // "BankSelMethod=9" is out of range and leaves the 3 from the line before in place.
  EXPECT_EQ(machine->m_nBankSelMethod, 3);
  EXPECT_EQ(machine->GetPatchNameList(-5), counted);
  // Only "Patch[-5]" made an entry. "Patch[2]" names a list that does not exist, so the line is
  // dropped rather than stored without a list.
  EXPECT_EQ(machine->m_patchNames.GetCount(), 1);
  EXPECT_EQ(machine->GetIsDrum(3, 3), 1);
  // The default instrument's lines are skipped.
  EXPECT_EQ(g_pTheDefaultInstrument->m_patchNames.GetCount(), 0);
  // The default instrument has no controller list of its own set here, so it follows the new
  // default, "Standard".
  EXPECT_EQ(g_pTheDefaultInstrument->GetControllerNameList(), standard);
}

TEST_F(InstrumentFiles, RoundTripGivesTheSameSetsAndTheSameBytes) {
  ASSERT_TRUE(ReadFrom(kRichFile));
  std::string read1 = Describe();
  std::string written1 = WrittenFile();
  // The second read has to start from fresh sets. Otherwise anything missing from the written file
  // would still be there from the first read and the comparison would not notice.
  Restart();
  ASSERT_TRUE(ReadFrom(written1));
  EXPECT_EQ(Describe(), read1);
  std::string written2 = WrittenFile();
  // Lists are written in set order, so "Bank Variations" again comes before its base. The written
  // file therefore also relies on the reader accepting bases that are defined later.
  EXPECT_EQ(written2, written1);
  // Reading the same file again into the same sets changes nothing either.
  ASSERT_TRUE(ReadFrom(written1));
  // Describe goes through the sets in order, so this also fails if a second read moves a list or
  // an instrument to another place.
  EXPECT_EQ(Describe(), read1);
  EXPECT_EQ(WrittenFile(), written1);
}

TEST_F(InstrumentFiles, WritesTheExactFormat) {
  EXPECT_EQ(WrittenFile(), kEmptyFile);  // generated lists are not written
  CRealNameList* gm = AddList(g_pThePatchNames, "GM", m_p1To128);
  // Set in the order 5, 0 but expected in the file as 0, 5: names are written by number, not in
  // the order they were given.
  gm->Set(5, "Organ");
  gm->Set(0, "Piano");
  CRealNameList* kit = AddList(g_pTheNoteNames, "Kit");
  kit->Set(36, "Kick");
  CRealNameList* ctl = AddList(g_pTheCtrlNames, "Ctl");
  CInstrument* synth = AddInstrument("Synth");
  synth->m_nBankSelMethod = 1;
  synth->m_bUsesNotesAsControllers = 1;
  synth->SetControllerNameList(ctl);
  // Bank -1 is written as "*". It is set before bank 3 but expected after it, so the lines do not
  // follow the order of the calls.
  synth->SetPatchNameList(-1, gm);
  synth->SetPatchNameList(3, gm);
  synth->SetNoteNameList(3, -1, kit);
  synth->SetIsDrum(-1, 7, 1);
  // A flag of 0 gives no Drum line, as the expected text shows.
  synth->SetIsDrum(0, 0, 0);
  // An instrument with nothing set is written as its title alone. Values left at their defaults,
  // such as method 0, get no line.
  AddInstrument("Bare");
  EXPECT_EQ(WrittenFile(), Header("Patch Names") + "\n[GM]\nBasedOn=1..128\n0=Piano\n5=Organ\n" +
                               Header("Note Names") + "\n[Kit]\n36=Kick\n" +
                               Header("Controller Names") + "\n[Ctl]\n" +
                               Header("Instrument Definitions") +
                               "\n[Synth]\nBankSelMethod=1\nUsesNotesAsControllers=1\nControl=Ctl\n"
                               "Patch[3]=GM\nPatch[*]=GM\nKey[3,*]=Kit\nDrum[*,7]=1\n"
                               "\n[Bare]\n");
}

TEST_F(InstrumentFiles, EdgeCasesOfReading) {
  // Put into the set by hand, because an instrument line may refer to a list that was there before
  // the read and is not in the file.
  AddList(g_pThePatchNames, "GM");
  ASSERT_TRUE(
      ReadFrom(".Patch Names\n[L]\n5=Piano\n5=\n6=Kept\n"
               ".Instrument Definitions\n[I]\npatch[*]=GM\nDrum[0,*]=yes\nDrum[0,0]=no\n"));
  EXPECT_FALSE(FindList(g_pThePatchNames, "L")->IsNameDefined(5));
  CInstrument* i = FindInstrument("I");
  ASSERT_NE(i, nullptr);
  // Bank 12 has no entry and is answered by "patch[*]". Here "GM" is not the default list, so the
  // answer must come from that entry.
  EXPECT_EQ(i->GetPatchNameList(12), FindList(g_pThePatchNames, "GM"));
  EXPECT_EQ(i->GetIsDrum(0, 99), 1);
  // The exact entry 0,0 beats "Drum[0,*]", which still answers for patch 99 above.
  EXPECT_EQ(i->GetIsDrum(0, 0), 0);
  EXPECT_EQ(i->m_drums.GetCount(), 2);
  std::string text = WrittenFile();
  // Whatever word the file used for yes, the writer puts 1.
  EXPECT_NE(text.find("Drum[0,*]=1\n"), std::string::npos);
  EXPECT_EQ(text.find("Drum[0,0]"), std::string::npos);

  // A file that ends right after a header, or inside a section without a last newline.
  EXPECT_TRUE(ReadFrom(".Patch Names\n[Last]\n3=Three\n.Note Names\n"));
  EXPECT_STREQ(FindList(g_pThePatchNames, "Last")->Get(3), "Three");
  EXPECT_TRUE(ReadFrom(".Patch Names\n[Last]\n3=No newline"));
  EXPECT_STREQ(FindList(g_pThePatchNames, "Last")->Get(3), "No newline");
  // An empty file is a successful read of nothing, while a file that cannot be opened is a
  // failure.
  EXPECT_TRUE(ReadFrom(""));
  EXPECT_FALSE(SeqReadInstrumentFile(Path("missing.ins").c_str()));

  // Line ends of carriage return and newline read as newlines.
  EXPECT_TRUE(ReadFrom(".Patch Names\r\n[Crlf]\r\n1=One\r\nBasedOn=GM\r\n"));
  CNameList* crlf = FindList(g_pThePatchNames, "Crlf");
  ASSERT_NE(crlf, nullptr);
  // A carriage return left on the line would show up at the end of the name, and would also keep
  // the base "GM" below from being found.
  EXPECT_STREQ(crlf->Get(1), "One");
  EXPECT_EQ(crlf->m_pBasedOn, FindList(g_pThePatchNames, "GM"));
}

TEST_F(InstrumentFiles, MalformedInstrumentLinesAreIgnored) {
  // Both lists exist, so that lines such as "Patch[0=GM" and "Key[0]=Kit" are turned down for
  // their form and not for an unknown title.
  AddList(g_pThePatchNames, "GM");
  AddList(g_pTheNoteNames, "Kit");
  const char* ignored[] = {
      "Patch[0=GM",
      "Patch 0]=GM",
      "Patch[0]GM",
      "Patch[0] =GM",
      "Patch [1]=GM",
      "Patch[0,1]=GM",
      "Patch=GM",
      "Patch[0]=Nope",
      "Key[0]=Kit",
      "Key[0,1=Kit",
      "Key[0 1]=Kit",
      "Drum=1",
      "Drum[0]=1",
      "Control[1]=GM",
      "Bogus[0]=GM",
      "BankSelMethod[1]=2",
      "BankSelMethod=4",
      "BankSelMethod=-1",
      "BankSelMethod=99999999999",
      "UsesNotesAsControllers[0]=1",
      "Patch",
      "=GM",
      "[",
  };
  // Starts from 2 instead of the initial 0, so that taking 4, -1 or the overlong number, or
  // falling back to 0 on a bad line, would show.
  std::string text = ".Instrument Definitions\n[I]\nBankSelMethod=2\n";
  for (const char* line : ignored) text += std::string(line) + "\n";
  ASSERT_TRUE(ReadFrom(text));
  CInstrument* i = FindInstrument("I");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->m_patchNames.GetCount(), 0);
  EXPECT_EQ(i->m_noteNames.GetCount(), 0);
  EXPECT_EQ(i->m_drums.GetCount(), 0);
  EXPECT_EQ(i->m_nBankSelMethod, 2);
  EXPECT_EQ(i->m_bUsesNotesAsControllers, 0);
  EXPECT_EQ(i->GetControllerNameList(), m_p0To127);
  // Fields take blanks and signs; a field that is no number reads as 0.
  ASSERT_TRUE(
      ReadFrom(".Instrument Definitions\n[I]\nPatch[ +7]=GM\nKey[-3, 2x]=Kit\nDrum[x,*]=T\n"
               "UsesNotesAsControllers=  -2\n"));
  // Reading "[I]" again replaces the instrument, so the earlier pointer must not be used any more.
  i = FindInstrument("I");
  // " +7" reads as 7, "-3" and " 2x" as -3 and 2, and "x" as 0, which makes "Drum[x,*]" cover bank
  // 0. The value -2 is stored as plain 1.
  EXPECT_EQ(i->GetPatchNameList(7), FindList(g_pThePatchNames, "GM"));
  EXPECT_EQ(i->GetNoteNameList(-3, 2), FindList(g_pTheNoteNames, "Kit"));
  EXPECT_EQ(i->GetIsDrum(0, 5), 1);
  EXPECT_EQ(i->m_bUsesNotesAsControllers, 1);
}

TEST_F(InstrumentFiles, LongLinesReadAsSeveral) {
  std::string longName(300, 'x');
  // The name line has 302 characters. The first piece holds "5=" and 253 of the x's; the other 47
  // form a line without "=", which is ignored. The title line splits the same way, into "[" with
  // 254 t's and a rest of 46 t's and "]".
  std::string text = ".Patch Names\n[Long]\n5=" + longName + "\n7=After\n[" +
                     std::string(300, 't') + "]\n8=Eight\n";
  ASSERT_TRUE(ReadFrom(text));
  CNameList* list = FindList(g_pThePatchNames, "Long");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->Get(5)), std::string(253, 'x'));  // 255 characters with "5="
  EXPECT_STREQ(list->Get(7), "After");
  // A title whose "]" lies beyond the first 255 characters is no title: its names stay with
  // the list before.
  EXPECT_STREQ(list->Get(8), "Eight");
  // The two generated lists and "Long": neither piece of the split title made a list.
  EXPECT_EQ(g_pThePatchNames->GetCount(), 3);
}

TEST_F(InstrumentFiles, BinaryJunkIsSurvived) {
  // A fixed seed gives the same junk on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  const char alphabet[] = ".[]=,*;0123456789 \n\r\tPatchKeyDrumBasedOnControl\x01\xff";
  for (int round = 0; round < 40; ++round) {
    std::string junk;
    int length = static_cast<int>(random() % 4000);
    for (int i = 0; i < length; ++i) {
      unsigned r = random();
      // The lowest random bit picks either a raw byte, which may be zero, or a character from the
      // alphabet. The alphabet makes brackets, dots and keywords frequent enough to get past the
      // first checks of the reader. The -1 leaves out the closing zero of the array.
      junk += (r & 1) ? static_cast<char>(r >> 8) : alphabet[(r >> 8) % (sizeof alphabet - 1)];
    }
    // Put the junk in every section.
    std::string text = ".Patch Names\n" + junk + "\n.Note Names\n" + junk +
                       "\n.Controller Names\n" + junk + "\n.Instrument Definitions\n" + junk;
    // The sets are not restarted between rounds, so later junk also meets the lists and
    // instruments that earlier junk created.
    EXPECT_TRUE(ReadFrom(text));
  }
  // The junk itself cannot be compared with the output, so the first write serves as the
  // reference: reading it into fresh sets must write the same bytes.
  std::string written = WrittenFile();
  Restart();
  ASSERT_TRUE(ReadFrom(written));
  EXPECT_EQ(WrittenFile(), written);
}

TEST_F(InstrumentFiles, RereadingAMappedInstrumentSendsItsPortsToTheDefault) {
  ASSERT_TRUE(ReadFrom(".Instrument Definitions\n[Piano]\nBankSelMethod=1\n[Organ]\n"));
  CInstrument* piano = FindInstrument("Piano");
  CInstrument* organ = FindInstrument("Organ");
  CTheInstrMap::Set(1, 0, piano);
  CTheInstrMap::Set(1, 1, organ);
  ASSERT_TRUE(ReadFrom(".Instrument Definitions\n[Piano]\nBankSelMethod=2\n"));
  // An instrument that is read again becomes a new object. The map does not move over to it:
  // channel 0 falls back to the default until it is set again.
  EXPECT_EQ(CTheInstrMap::Get(1, 0), g_pTheDefaultInstrument);
  // The second file does not mention "Organ", so its object and its place in the map are
  // untouched.
  EXPECT_EQ(CTheInstrMap::Get(1, 1), organ);
  EXPECT_EQ(FindInstrument("Piano")->m_nBankSelMethod, 2);
  // Re-read lists keep their place and their object, with their old names and base gone.
  AddList(g_pThePatchNames, "Base");
  ASSERT_TRUE(ReadFrom(".Patch Names\n[Again]\nBasedOn=Base\n1=One\n2=Two\n"));
  CNameList* again = FindList(g_pThePatchNames, "Again");
  ASSERT_TRUE(ReadFrom(".Patch Names\n[Again]\n3=Three\n"));
  // Unlike an instrument, a list is emptied and refilled in place, so pointers to it held by
  // instruments or by lists based on it stay good.
  EXPECT_EQ(FindList(g_pThePatchNames, "Again"), again);
  EXPECT_FALSE(again->IsNameDefined(1));
  EXPECT_STREQ(again->Get(3), "Three");
  EXPECT_EQ(again->m_pBasedOn, nullptr);
  // A generated list keeps its names.
  ASSERT_TRUE(ReadFrom(".Patch Names\n[0..127]\n3=Three\n"));
  // The title finds the generated list, but "3=Three" does not change it.
  EXPECT_STREQ(m_p0To127->Get(3), "3");
}

TEST_F(InstrumentFiles, TitlesThatCleanToATakenTitle) {
  ASSERT_TRUE(
      ReadFrom(".Patch Names\n[A=B]\n1=First\n[A-B]\n1=Second\n"
               ".Instrument Definitions\n[ Piano ]\nBankSelMethod=1\n[Piano]\nBankSelMethod=2\n"
               "[ <default> ]\nBankSelMethod=3\n"));
  // "[A=B]" made "A-B"; "[A-B]" then finds it and refills it.
  EXPECT_STREQ(FindList(g_pThePatchNames, "A-B")->Get(1), "Second");
  // The two generated lists and a single "A-B".
  EXPECT_EQ(g_pThePatchNames->GetCount(), 3);
  // "[Piano]" finds the instrument made from "[ Piano ]" and replaces it; "[ <default> ]"
  // cannot be added beside the default instrument and is dropped.
  EXPECT_EQ(FindInstrument("Piano")->m_nBankSelMethod, 2);
  EXPECT_EQ(g_pTheInstruments->GetCount(), 2);
  // The method line under the dropped title must not land on the real default instrument, which
  // keeps 0.
  EXPECT_EQ(g_pTheDefaultInstrument->m_nBankSelMethod, 0);
}

TEST_F(InstrumentFiles, WriteFailuresDeleteTheFile) {
  std::string path = Path("out.ins");
  // The directory does not exist, so here the file cannot even be created.
  EXPECT_FALSE(SeqWriteInstrumentFile(Path("no/such/dir.ins").c_str()));
  ASSERT_TRUE(ReadFrom(kRichFile));
  // Enough names that writing fails in the middle of the file, not only when closing it.
  CRealNameList* big = AddList(g_pThePatchNames, "Big");
  // 128 lines of 60 letters plus number, "=" and newline come to 8210 bytes for this list alone.
  for (int n = 0; n < 128; ++n) big->Set(n, std::string(60, 'a' + n % 26).c_str());
  // The limits stop the write at the first byte, within the first separator line, among the names
  // of "Big" and near the end. The size check after the loop proves that even 9000 is less than
  // the whole file.
  for (rlim_t limit : {rlim_t(0), rlim_t(50), rlim_t(5000), rlim_t(9000)}) {
    {
      // The inner block ends the limit before the next step, so later writes can succeed again.
      FileSizeLimit full(limit);
      EXPECT_FALSE(SeqWriteInstrumentFile(path.c_str())) << limit;
    }
    EXPECT_FALSE(Exists(path)) << limit;
  }
  EXPECT_TRUE(SeqWriteInstrumentFile(path.c_str()));
  EXPECT_GT(ReadText(path).size(), 9000u);
  std::string exported = Path("export.ins");
  // Smaller limits, because one instrument with its lists makes a much shorter file. The check for
  // more than 500 bytes below shows that the largest still cuts it.
  for (rlim_t limit : {rlim_t(0), rlim_t(50), rlim_t(500)}) {
    {
      FileSizeLimit full(limit);
      EXPECT_FALSE(SeqExportInstrument(exported.c_str(), "Synth One")) << limit;
    }
    EXPECT_FALSE(Exists(exported)) << limit;
  }
  EXPECT_TRUE(SeqExportInstrument(exported.c_str(), "Synth One"));
  EXPECT_GT(ReadText(exported).size(), 500u);
}

TEST_F(InstrumentFiles, RunningOutOfMemoryKeepsWhatWasRead) {
  std::string path = Path("rich.ins");
  WriteText(path, kRichFile);
  ASSERT_TRUE(SeqReadInstrumentFile(path.c_str()));
  std::string full = Describe();
  // Moves the first failing memory request one further on each pass, until a read finishes without
  // meeting a failure. That last pass must give the full result, and it ends the loop.
  for (long n = 1;; ++n) {
    Restart();
    // Set after Restart, so that building the fixture does not fail, and lifted again before the
    // sets are written and read back.
    sysmem::FailFrom(n);
    // Running out of memory is not reported as a failed read. The reader still succeeds and keeps
    // what it had managed to store.
    EXPECT_TRUE(SeqReadInstrumentFile(path.c_str()));
    bool fired = sysmem::FaultWasInjected();
    sysmem::StopFailing();
    if (!fired) {
      EXPECT_EQ(Describe(), full);
      break;
    }
    // Whatever was read is whole enough to be written and read again.
    std::string written = WrittenFile();
    Restart();
    ASSERT_TRUE(ReadFrom(written)) << n;
    // Compared with its own first write and not with the full state, since a read cut short may
    // hold less.
    EXPECT_EQ(WrittenFile(), written) << n;
  }
}

TEST_F(InstrumentFiles, ReadsInstrumentTitles) {
  std::string path = Path("titles.ins");
  WriteText(path, std::string(kRichFile) + ".Patch Names\n[Later List]\n");
  CSeqStringSet titles;
  ASSERT_TRUE(SeqReadInstrumentTitles(path.c_str(), &titles));
  // Titles count from the instrument section to the end of the file, so "Later List" is included
  // although it stands under another header. Titles in the sections before, such as "Ignored", are
  // not.
  ASSERT_EQ(titles.GetCount(), 5);
  const char* expected[] = {"Synth One", "Drum Machine", "<default>", "Plain", "Later List"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(titles.GetAt(i)->GetText(), expected[i]);
  // Nothing was read into the sets.
  EXPECT_EQ(g_pTheInstruments->GetCount(), 1);
  EXPECT_FALSE(SeqReadInstrumentTitles(Path("missing.ins").c_str(), &titles));
  WriteText(path, ".Patch Names\n[List]\n");
  CSeqStringSet none;
  EXPECT_TRUE(SeqReadInstrumentTitles(path.c_str(), &none));
  // Without an instrument section the call succeeds and leaves the set empty.
  EXPECT_EQ(none.GetCount(), 0);
}

TEST(SeqStringSet, OwnsCopies) {
  CSeqStringSet set;
  std::string text = "Piano";
  ASSERT_TRUE(set.Add(text.c_str()));
  ASSERT_TRUE(set.Add("Piano"));
  ASSERT_TRUE(set.Add("Organ"));
  // Changing the source string must not reach the set, whose entries are still found as "Piano"
  // below.
  text = "changed";
  EXPECT_EQ(set.GetCount(), 3);
  EXPECT_TRUE(set.Contains("Piano"));
  EXPECT_FALSE(set.Contains("piano"));
  // Takes out one of the two equal entries, so the next Contains still finds "Piano". After the
  // second Remove only "Organ" is left, and RemoveAt clears it.
  EXPECT_TRUE(set.Remove("Piano"));
  EXPECT_TRUE(set.Contains("Piano"));
  EXPECT_TRUE(set.Remove("Piano"));
  EXPECT_FALSE(set.Remove("Piano"));
  set.RemoveAt(0);
  EXPECT_EQ(set.GetCount(), 0);
  sysmem::FailFrom(1);
  EXPECT_FALSE(set.Add("x"));
  // This test does not use the fixture, so no tear-down would lift the failure for the tests that
  // follow.
  sysmem::StopFailing();
  EXPECT_EQ(set.GetCount(), 0);
}

// "A" and "B" use different lists, so a list that comes along by mistake can be spotted. "Unused"
// belongs to "B" and is also the base of "Bank2", which "A" uses.
const char kImportFile[] =
    ".Patch Names\n"
    "[General MIDI]\n0=Piano\n"
    "[Bank2]\nBasedOn=Unused\n0=B2\n"
    "[Unused]\n0=U\n"
    ".Note Names\n"
    "[Kit]\n36=Kick\n"
    "[Other Kit]\n36=K2\n"
    ".Controller Names\n"
    "[Standard]\n7=Volume\n"
    "[Fancy]\n74=Cutoff\n"
    ".Instrument Definitions\n"
    "[A]\nPatch[2]=Bank2\nKey[*,*]=Kit\nControl=Fancy\nDrum[1,1]=1\n"
    "[B]\nPatch[*]=Unused\nKey[*,*]=Other Kit\n";

TEST_F(InstrumentFiles, ImportsChosenInstrumentsWithTheirLists) {
  std::string path = Path("import.ins");
  WriteText(path, kImportFile);
  CSeqStringSet names;
  names.Add("A");
  ASSERT_TRUE(SeqImportInstruments(path.c_str(), names));
  // "A" does not name this list, nor "Standard" below: both are imported whichever instruments are
  // chosen.
  EXPECT_NE(FindList(g_pThePatchNames, "General MIDI"), nullptr);
  CNameList* bank2 = FindList(g_pThePatchNames, "Bank2");
  ASSERT_NE(bank2, nullptr);
  EXPECT_EQ(bank2->m_pBasedOn, nullptr);  // its base is not imported for its own sake
  EXPECT_EQ(FindList(g_pThePatchNames, "Unused"), nullptr);
  EXPECT_NE(FindList(g_pTheNoteNames, "Kit"), nullptr);
  EXPECT_EQ(FindList(g_pTheNoteNames, "Other Kit"), nullptr);
  EXPECT_NE(FindList(g_pTheCtrlNames, "Standard"), nullptr);
  CNameList* fancy = FindList(g_pTheCtrlNames, "Fancy");
  CInstrument* a = FindInstrument("A");
  ASSERT_TRUE(a && fancy);
  EXPECT_EQ(FindInstrument("B"), nullptr);
  EXPECT_EQ(a->GetPatchNameList(2), bank2);
  EXPECT_EQ(a->GetControllerNameList(), fancy);
  EXPECT_EQ(a->GetIsDrum(1, 1), 1);
  // The defaults stay as they were.
  EXPECT_EQ(CInstrument::GetDefaultPatchNames(), m_p0To127);
  EXPECT_EQ(CInstrument::GetDefaultCtrlNames(), m_p0To127);
  EXPECT_FALSE(SeqImportInstruments(Path("missing.ins").c_str(), names));
  // Importing nothing still brings the two standard lists.
  Restart();
  CSeqStringSet nothing;
  ASSERT_TRUE(SeqImportInstruments(path.c_str(), nothing));
  // Patch names hold the two generated lists and "General MIDI"; controller names hold "0..127"
  // and "Standard"; the only instrument is "<default>".
  EXPECT_EQ(g_pThePatchNames->GetCount(), 3);
  EXPECT_EQ(g_pTheCtrlNames->GetCount(), 2);
  EXPECT_EQ(g_pTheInstruments->GetCount(), 1);
}

TEST_F(InstrumentFiles, ExportsOneInstrumentWithItsLists) {
  ASSERT_TRUE(ReadFrom(kRichFile));
  std::string path = Path("export.ins");
  EXPECT_FALSE(SeqExportInstrument(path.c_str(), "Nobody"));
  // An unknown instrument name must not leave an empty file behind.
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(SeqExportInstrument(path.c_str(), "Synth One"));
  std::string text = ReadText(path);
  // The file holds the lists the instrument itself refers to. "General MIDI" and "Standard" appear
  // just as bases, so their BasedOn lines stay but their names are not written, while "Kit" is
  // written because a Key line uses it. Lines follow key order, which puts "Key[*,*]" between
  // "Key[0,*]" and "Key[5,7]". The Drum entries that say no are left out.
  EXPECT_EQ(text,
            Header("Patch Names") +
                "\n[Bank Variations]\nBasedOn=General MIDI\n0=Variation Piano\n"
                "\n[Counted]\nBasedOn=1..128\n3=Three\n" +
                Header("Note Names") +
                "\n[Kit Extra]\nBasedOn=Kit\n27=High Q\n"
                "\n[Kit]\nBasedOn=Diatonic\n35=Acoustic Bass Drum\n36=Bass Drum 1\n" +
                Header("Controller Names") + "\n[Synth Ctrls]\nBasedOn=Standard\n74=Cutoff\n" +
                Header("Instrument Definitions") +
                "\n[Synth One]\nBankSelMethod=2\nUsesNotesAsControllers=1\nControl=Synth Ctrls\n"
                "Patch[0]=Bank Variations\nPatch[1]=Counted\nPatch[16383]=Counted\n"
                "Key[0,*]=Kit Extra\nKey[*,*]=Kit\nKey[5,7]=Kit\n"
                "Drum[0,*]=1\nDrum[1,1]=1\nDrum[127,127]=1\n");
  // An instrument that uses only the defaults exports without a controller section.
  ASSERT_TRUE(SeqExportInstrument(path.c_str(), "Plain"));
  // The patch and note headers are written even with no list under them; just the controller
  // header is dropped.
  EXPECT_EQ(ReadText(path), Header("Patch Names") + Header("Note Names") +
                                Header("Instrument Definitions") + "\n[Plain]\n");
}

TEST_F(InstrumentFiles, ExampleFileReadsAndWritesBackUnchanged) {
  std::string path = std::string(VIRIVU_SOURCE_DIR) + "/examples/virivu_gm.ins";
  ASSERT_TRUE(SeqReadInstrumentFile(path.c_str()));
  CNameList* gm = CInstrument::GetDefaultPatchNames();
  ASSERT_STREQ(gm->m_strTitle.GetText(), "General MIDI");
  EXPECT_STREQ(gm->Get(0), "Acoustic Grand Piano");
  EXPECT_STREQ(gm->Get(40), "Violin");
  EXPECT_STREQ(gm->Get(127), "Gunshot");
  for (int n = 0; n < 128; ++n) EXPECT_TRUE(gm->IsNameDefined(n)) << n;
  CNameList* standard = CInstrument::GetDefaultCtrlNames();
  ASSERT_STREQ(standard->m_strTitle.GetText(), "Standard");
  EXPECT_STREQ(standard->Get(7), "Channel Volume");
  EXPECT_STREQ(standard->Get(64), "Sustain Pedal");
  CInstrument* gm2 = FindInstrument("General MIDI 2 Module");
  CInstrument* kits = FindInstrument("Drum Kit Module");
  ASSERT_TRUE(gm2 && kits);
  EXPECT_NE(gm2->m_nBankSelMethod, kits->m_nBankSelMethod);
  // Bank 15360 is 120 * 128, so its high part is 120 and its low part 0.
  CNameList* drums = gm2->GetNoteNameList(15360, 0);
  EXPECT_STREQ(drums->Get(38), "Acoustic Snare");
  EXPECT_EQ(drums->m_pBasedOn, m_pDiatonic);
  EXPECT_EQ(gm2->GetIsDrum(15360, 0), 1);
  EXPECT_EQ(gm2->GetIsDrum(0, 0), 0);
  EXPECT_STREQ(gm2->GetPatchNameList(15360)->Get(25), "Analog Kit");
  // Bank 0 gets the default patch list, the one read from this file.
  EXPECT_EQ(gm2->GetPatchNameList(0), gm);
  EXPECT_EQ(kits->GetIsDrum(3, 9), 1);

  // The file is the engine's own output after its opening comments.
  std::string original = ReadText(path);
  std::size_t body = original.find(kRule);
  ASSERT_NE(body, std::string::npos);
  // After its opening comments the example must match the writer byte for byte, so a hand edit has
  // to keep the writer's order of lines and its spacing.
  EXPECT_EQ(WrittenFile(), original.substr(body));
}

}  // namespace
