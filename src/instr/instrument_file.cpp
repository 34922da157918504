/*
 * Reads and writes instrument definitions as text: sections opened by a "." line, entries opened
 * by a bracketed title, and key=value lines below them. Reading goes through one shared line
 * buffer; a section reader stops at the next header and leaves it there for the loop that called
 * it. Name lists land in the global sets, and instrument lines look them up there by title, so a
 * list has to be read before an instrument that names it. Writing therefore puts the list sections
 * first. An import goes over the file twice, first to collect the list titles its chosen
 * instruments need, then to read just those entries.
 */
#include "instr/instrument_file.h"

#include <cctype>
#include <cstring>

#include "engine/registries.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "instr/text_parse.h"
#include "platform/system/memory.h"
#include "platform/zavirev/zstring.h"

// ---------------------------------------------------------------------------------------------
// CSeqStringSet

CSeqStringSet::~CSeqStringSet() { RemoveAll(); }

// The comparison is exact, letter case included, and null counts as the empty string.
int CSeqStringSet::Contains(const char* text) const {
  const char* wanted = text ? text : "";
  for (long i = 0; i < GetCount(); ++i)
    if (std::strcmp(GetAt(i)->GetText(), wanted) == 0) return 1;
  return 0;
}

// Stores a copy of its own, so the caller's buffer may be reused at once. Duplicates are not
// refused here; a caller that wants unique titles asks Contains first.
int CSeqStringSet::Add(const char* text) {
  CString* copy = SysNew<CString>();
  if (!copy) return 0;
  if (!copy->SetText(text) || !CSeqStringPtrArray::Add(copy)) {
    delete copy;
    return 0;
  }
  return 1;
}

int CSeqStringSet::Remove(const char* text) {
  const char* wanted = text ? text : "";
  for (long i = 0; i < GetCount(); ++i) {
    if (std::strcmp(GetAt(i)->GetText(), wanted) == 0) {
      RemoveAt(i);
      return 1;
    }
  }
  return 0;
}

// The string is freed while its pointer can still be fetched; the base call then drops the slot. i
// must be a valid index.
void CSeqStringSet::RemoveAt(long i) {
  delete GetAt(i);
  CSeqStringPtrArray::RemoveAt(i);
}

void CSeqStringSet::RemoveAll() {
  for (long i = 0; i < GetCount(); ++i) delete GetAt(i);
  CSeqStringPtrArray::RemoveAll();
}

namespace {

// ---------------------------------------------------------------------------------------------
// Lines

constexpr int kLineChars = 255;

// Holds one line at a time. The pointer from Line() stays the same, but its text is replaced by
// the next call of Next(), so whatever must outlive the line has to be copied. The file remains
// the caller's to close.
class CLineReader {
 public:
  explicit CLineReader(std::FILE* file) : m_pFile(file) {}
  // Reads the next piece of at most 255 characters; false at the end of the file.
  bool Next() {
    // A line longer than the buffer arrives in pieces, and each further piece is handled as a line
    // of its own. No piece exceeds kLineChars, which the fixed buffers of the parsing functions
    // rely on.
    if (!std::fgets(m_szLine, sizeof m_szLine, m_pFile)) {
      m_szLine[0] = 0;
      return false;
    }
    std::size_t length = std::strlen(m_szLine);
    // Turns a "\r\n" ending into "\n", so that a file with such line ends reads the same where the
    // C library does not translate them. Otherwise the "\r" would end up in titles and names.
    if (length >= 2 && m_szLine[length - 2] == '\r' && m_szLine[length - 1] == '\n') {
      m_szLine[length - 2] = '\n';
      m_szLine[length - 1] = 0;
    }
    return true;
  }
  char* Line() { return m_szLine; }

 private:
  std::FILE* m_pFile;
  char m_szLine[kLineChars + 1] = {};
};

// Without a newline strcspn returns the full length, and the line stays as it is.
void CutAtLineEnd(char* line) { line[std::strcspn(line, "\n")] = 0; }

bool IsHeader(const char* line) { return line[0] == '.'; }
bool IsComment(const char* line) { return line[0] == ';' || line[0] == '\n' || line[0] == 0; }

// A title line: "[" first and a "]" later; the title is what lies between (copied, cut at the
// first "]").
bool GetTitle(const char* line, char* title) {
  // title is given without a size: it must hold kLineChars + 1 characters, enough for whatever a
  // line from the reader can contain.
  if (line[0] != '[') return false;
  const char* close = std::strchr(line + 1, ']');
  if (!close) return false;
  std::size_t length = static_cast<std::size_t>(close - (line + 1));
  std::memcpy(title, line + 1, length);
  title[length] = 0;
  return true;
}

enum SECTION {
  SectionOther,
  SectionPatchNames,
  SectionNoteNames,
  SectionCtrlNames,
  SectionInstruments
};

// Expects a line that IsHeader accepted and skips its dot. An unknown name gives SectionOther,
// whose lines ReadSections then passes over.
SECTION ClassifyHeader(const char* line) {
  char name[kLineChars + 1];
  std::strcpy(name, line + 1);
  CutAtLineEnd(name);
  if (instrtext::EqualNoCase(name, "Patch Names")) return SectionPatchNames;
  if (instrtext::EqualNoCase(name, "Note Names")) return SectionNoteNames;
  if (instrtext::EqualNoCase(name, "Controller Names")) return SectionCtrlNames;
  if (instrtext::EqualNoCase(name, "Instrument Definitions")) return SectionInstruments;
  return SectionOther;
}

// ---------------------------------------------------------------------------------------------
// Instrument lines

struct INSTRLINE {
  enum KIND {
    Ignored,
    Patch,
    Key,
    Drum,
    BankSelMethod,
    UsesNotesAsControllers,
    Control
  } kind = Ignored;
  int bank = -1;
  int patch = -1;
  // Points into the line that was parsed, so it is valid only until the reader fetches the next
  // one.
  const char* value = "";  // the text after "=", to the end of the line
};

// A bank or patch field from p: the text up to the next ",", "=" or "]". Leaves in *end the
// terminating character's position; false when there is none.
bool ParseField(const char* p, int* value, const char** end) {
  // For "Key[0,*]=Kit" the first call yields 0 and stops at the comma, the second yields -1 and
  // stops at the bracket. The caller checks which terminator it got.
  const char* stop = std::strpbrk(p, ",=]");
  if (!stop) return false;
  if (*p == '*') {
    *value = -1;
  } else {
    // The number is read from a copy of the field so that it cannot run past it.
    char field[kLineChars + 1];
    std::size_t length = static_cast<std::size_t>(stop - p);
    std::memcpy(field, p, length);
    field[length] = 0;
    *value = static_cast<int>(instrtext::ParseDecimal(field).low32);
  }
  *end = stop;
  return true;
}

// Parses one line of an instrument (neither title, header nor comment). The line is cut at
// its line end in place.
INSTRLINE ParseInstrumentLine(char* line) {
  INSTRLINE result;
  while (*line && std::isspace(static_cast<unsigned char>(*line))) ++line;
  CutAtLineEnd(line);
  // The keyword is all that precedes the first "[" or "=", so a space before the bracket counts as
  // part of it and "Patch [0]=X" is ignored.
  const char* mark = std::strpbrk(line, "[=");
  if (!mark) return result;
  const int keywordLength = static_cast<int>(mark - line);
  // The lengths must agree as well, because only keywordLength characters are compared: "Pat"
  // would otherwise pass for "Patch".
  auto keywordIs = [&](const char* keyword) {
    return static_cast<int>(std::strlen(keyword)) == keywordLength &&
           instrtext::EqualNoCase(line, keyword, keywordLength);
  };

  static const struct {
    const char* keyword;
    INSTRLINE::KIND kind;
    int fields;  // bracketed fields: 0, 1 (bank) or 2 (bank, patch)
  } kKeywords[] = {
      {"Patch", INSTRLINE::Patch, 1},
      {"Key", INSTRLINE::Key, 2},
      {"Drum", INSTRLINE::Drum, 2},
      {"BankSelMethod", INSTRLINE::BankSelMethod, 0},
      {"UsesNotesAsControllers", INSTRLINE::UsesNotesAsControllers, 0},
      {"Control", INSTRLINE::Control, 0},
  };
  INSTRLINE::KIND kind = INSTRLINE::Ignored;
  int fields = 0;
  for (const auto& k : kKeywords) {
    if (keywordIs(k.keyword)) {
      kind = k.kind;
      fields = k.fields;
      break;
    }
  }
  if (kind == INSTRLINE::Ignored) return result;

  const char* p = mark;
  if (fields == 0) {
    if (*p != '=') return result;
  } else {
    if (*p != '[') return result;
    const char* end;
    if (!ParseField(p + 1, &result.bank, &end)) return result;
    if (fields == 2) {
      if (*end != ',') return result;
      if (!ParseField(end + 1, &result.patch, &end)) return result;
    }
    // end[1] may be read because *end is then known to be "]", so at worst it is the terminating
    // zero.
    if (*end != ']' || end[1] != '=') return result;
    p = end + 1;
  }
  // The kind is set last, so each early return above hands back Ignored, even if bank or patch was
  // already filled in.
  result.value = p + 1;
  result.kind = kind;
  return result;
}

// Applies a parsed line to an instrument; lists are looked up by exact title.
void ApplyInstrumentLine(CInstrument* instrument, const INSTRLINE& line) {
  // A title that is not in its set leaves the instrument as it was, and look-ups go on to the
  // wider entries or the defaults.
  CNameList* list = nullptr;
  switch (line.kind) {
    case INSTRLINE::Patch:
      if (g_pThePatchNames && g_pThePatchNames->Find(line.value, &list))
        instrument->SetPatchNameList(line.bank, list);
      break;
    case INSTRLINE::Key:
      if (g_pTheNoteNames && g_pTheNoteNames->Find(line.value, &list))
        instrument->SetNoteNameList(line.bank, line.patch, list);
      break;
    case INSTRLINE::Drum:
      // The test for an empty value is needed because strchr also finds the terminating zero,
      // which would turn "Drum[0,0]=" into a drum kit.
      instrument->SetIsDrum(line.bank, line.patch,
                            line.value[0] && std::strchr("1TtYy", line.value[0]) ? 1 : 0);
      break;
    case INSTRLINE::BankSelMethod: {
      instrtext::Number n = instrtext::ParseDecimal(line.value);
      // A number outside 0 to 3 leaves the method as it was.
      if (!n.overflow && n.low32 >= 0 && n.low32 <= 3)
        instrument->m_nBankSelMethod = static_cast<SHORT>(n.low32);
      break;
    }
    case INSTRLINE::UsesNotesAsControllers: {
      instrtext::Number n = instrtext::ParseDecimal(line.value);
      // An overflowing number is certainly not zero, so it counts as set whatever its low bits
      // are.
      instrument->m_bUsesNotesAsControllers = n.overflow || n.low32 != 0;
      break;
    }
    case INSTRLINE::Control:
      if (g_pTheCtrlNames && g_pTheCtrlNames->Find(line.value, &list))
        instrument->SetControllerNameList(list);
      break;
    case INSTRLINE::Ignored: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Section readers. Each reads from the line after the header to the next header (left in the
// reader for the caller) or the end of the file. False when memory ran out, which ends the
// whole read.

bool ReadNameListSection(CLineReader& in, bool& have, CNameListSet* set,
                         const CSeqStringSet* filter) {
  // Owns the title strings it holds. Bases are linked only after the whole section is read, since
  // a list may name one that comes further down.
  CNameListPtrToCStringPtrDict pending(16, 0);  // list to the title of its base
  auto forget = [&pending](CNameList* list) {
    CString* title;
    if (pending.Lookup(list, &title)) {
      delete title;
      pending.Remove(list);
    }
  };
  bool ok = true;
  CNameList* current = nullptr;
  char title[kLineChars + 1];
  for (; have && !IsHeader(in.Line()); have = in.Next()) {
    char* line = in.Line();
    if (GetTitle(line, title)) {
      current = nullptr;
      // current is already null here, so the lines below an unwanted title are skipped too.
      if (filter && !filter->Contains(title)) continue;
      CNameList* found;
      if (set->Find(title, &found)) {
        // A list that already exists is emptied and refilled rather than replaced, so pointers to
        // it in instruments and defaults stay valid. Its old base, and any base title still
        // pending from an earlier entry of the same name, are dropped with its names.
        found->Clear();
        found->m_pBasedOn = nullptr;
        forget(found);
        current = found;
        continue;
      }
      CRealNameList* list = CRealNameList::Create(title, nullptr);
      if (!list) {
        ok = false;
        break;
      }
      if (!set->Add(list)) {
        // Refused: its cleaned title is taken by another list (its lines are skipped), or
        // memory ran out.
        bool taken = set->Find(list->m_strTitle.GetText(), nullptr);
        CRealNameList::Destroy(list);
        if (!taken) {
          ok = false;
          break;
        }
        continue;
      }
      current = list;
      continue;
    }
    if (IsComment(line) || !current) continue;
    if (line[0] >= '0' && line[0] <= '9') {
      char* equals = std::strchr(line, '=');
      // The line is split at "=" before the number is parsed, so the parser sees only the left
      // part. "60=Middle C" sets name 60 to "Middle C".
      if (!equals) continue;
      *equals = 0;
      const char* end;
      instrtext::Number n = instrtext::ParseDecimal(line, &end);
      while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
      // Only blanks may follow the number, and it must be a MIDI value: "12x=A" and "128=A" are
      // both skipped.
      if (*end || n.overflow || n.low32 < 0 || n.low32 > 127) continue;
      char* text = equals + 1;
      CutAtLineEnd(text);
      current->Set(static_cast<int>(n.low32), text);
    } else if (instrtext::StartsWithNoCase(line, "BasedOn") && std::strchr(line, '=')) {
      char* text = std::strchr(line, '=') + 1;
      CutAtLineEnd(text);
      CString* base = SysNew<CString>();
      if (!base || !base->SetText(text)) {
        // Running out of memory here costs only this one line; the read goes on.
        delete base;
        continue;
      }
      // A second BasedOn line wins over the first. The old title has to be freed before Set
      // replaces its pointer.
      forget(current);
      if (!pending.Set(current, base)) delete base;
    }
  }
  // Bases may name lists that came later in the section or were read before.
  for (long i = 0; i < pending.GetCount(); ++i) {
    CNameList* list;
    CString* baseTitle;
    pending.GetAt(i, &list, &baseTitle);
    CNameList* base;
    // A base that is not found leaves the list without one. The loop also runs after a failed
    // read, because the pending titles must be freed either way.
    if (set->Find(baseTitle->GetText(), &base)) list->m_pBasedOn = base;
    delete baseTitle;
  }
  return ok;
}

bool ReadInstrumentSection(CLineReader& in, bool& have, const CSeqStringSet* filter) {
  CInstrument* current = nullptr;
  char title[kLineChars + 1];
  for (; have && !IsHeader(in.Line()); have = in.Next()) {
    char* line = in.Line();
    if (GetTitle(line, title)) {
      current = nullptr;
      if (filter && !filter->Contains(title)) continue;
      CInstrument* existing;
      if (g_pTheInstruments->Find(title, &existing)) {
        // The default instrument is neither deleted nor changed by a file; its lines are skipped
        // because current is null.
        if (existing == g_pTheDefaultInstrument) continue;
        // An instrument of the same name is deleted and built anew, not cleared like a name list.
        // Deleting it takes it out of the set, without which Add would refuse the new one. Ports
        // and channels that used it go to the default instrument.
        CInstrument::Destroy(existing);
      }
      CInstrument* instrument = CInstrument::Create(title);
      if (!instrument) return false;
      if (!g_pTheInstruments->Add(instrument)) {
        // Add fails both for a name in use and for lack of memory. If the name is present the
        // entry is merely skipped; if not, memory ran out and the read ends.
        bool taken = g_pTheInstruments->Find(instrument->m_strName.GetText(), nullptr);
        CInstrument::Destroy(instrument);
        if (!taken) return false;
        continue;
      }
      current = instrument;
      continue;
    }
    if (IsComment(line) || !current) continue;
    ApplyInstrumentLine(current, ParseInstrumentLine(line));
  }
  return true;
}

// Reads the whole file. With filters (an import) only the lists and instruments they name are
// read and the defaults stay.
struct FILTERS {
  // A null filter lets everything of its kind through, so a default-built FILTERS reads the whole
  // file.
  const CSeqStringSet* patches = nullptr;
  const CSeqStringSet* notes = nullptr;
  const CSeqStringSet* ctrls = nullptr;
  const CSeqStringSet* instruments = nullptr;
  bool setDefaults = true;
};

void ReadSections(std::FILE* file, const FILTERS& filters) {
  CLineReader in(file);
  bool have = in.Next();
  bool ok = true;
  while (have && ok) {
    // Passes over text before the first header and the lines of sections that nobody reads.
    if (!IsHeader(in.Line())) {
      have = in.Next();
      continue;
    }
    SECTION section = ClassifyHeader(in.Line());
    // Steps off the header, or the section reader would stop at once. Afterwards the buffer holds
    // either an unread line or the next header, so the loop must not fetch another.
    have = in.Next();
    CNameList* list;
    switch (section) {
      case SectionPatchNames:
        if (!g_pThePatchNames) break;
        ok = ReadNameListSection(in, have, g_pThePatchNames, filters.patches);
        // The default is set as soon as the section ends, so it is in place when a later
        // instrument section compares its lists with it.
        if (filters.setDefaults && g_pThePatchNames->Find("General MIDI", &list))
          CInstrument::SetDefaultPatchNames(list);
        break;
      case SectionNoteNames:
        if (g_pTheNoteNames) ok = ReadNameListSection(in, have, g_pTheNoteNames, filters.notes);
        break;
      case SectionCtrlNames:
        if (!g_pTheCtrlNames) break;
        ok = ReadNameListSection(in, have, g_pTheCtrlNames, filters.ctrls);
        if (filters.setDefaults && g_pTheCtrlNames->Find("Standard", &list))
          CInstrument::SetDefaultCtrlNames(list);
        break;
      case SectionInstruments:
        if (g_pTheInstruments) ok = ReadInstrumentSection(in, have, filters.instruments);
        break;
      case SectionOther: break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

bool WriteSectionHeader(std::FILE* file, const char* section) {
  char hyphens[71];
  std::memset(hyphens, '-', 70);
  hyphens[70] = 0;
  // The hyphen line starts with ";", so the reader takes it for a comment.
  return std::fprintf(file, "\n; %s\n\n.%s\n\n", hyphens, section) >= 0;
}

// Generated lists are not written.
bool WriteNameList(std::FILE* file, const CNameList* list) {
  if (list->IsReadOnly()) return true;
  std::fprintf(file, "\n[%s]\n", list->m_strTitle.GetText());
  if (list->m_pBasedOn) std::fprintf(file, "BasedOn=%s\n", list->m_pBasedOn->m_strTitle.GetText());
  for (int n = 0; n <= 127; ++n)
    if (list->IsNameDefined(n)) std::fprintf(file, "%d=%s\n", n, list->Get(n));
  // The results of the single prints need no check: the stream keeps its error flag once set, and
  // it is tested here.
  return std::ferror(file) == 0;
}

bool WriteNameListSet(std::FILE* file, const CNameListSet* set) {
  // A set that does not exist counts as empty and is no failure.
  for (long i = 0; set && i < set->GetCount(); ++i)
    if (!WriteNameList(file, set->GetAt(i))) return false;
  return true;
}

// A bank or patch half of a key: decimal, or "*" for any.
void FormatKeyHalf(char* buffer, std::size_t size, int value) {
  if (value == -1)
    std::snprintf(buffer, size, "*");
  else
    std::snprintf(buffer, size, "%d", value);
}

bool WriteInstrument(std::FILE* file, const CInstrument* instrument) {
  std::fprintf(file, "\n[%s]\n", instrument->m_strName.GetText());
  // Zero is what a new instrument starts with, so method 0 and a cleared notes flag need no line.
  if (instrument->m_nBankSelMethod != 0)
    std::fprintf(file, "BankSelMethod=%d\n", instrument->m_nBankSelMethod);
  if (instrument->m_bUsesNotesAsControllers) std::fprintf(file, "UsesNotesAsControllers=1\n");
  CNameList* ctrl = instrument->m_pCtrlNames;
  if (ctrl && ctrl != CInstrument::GetDefaultCtrlNames())
    std::fprintf(file, "Control=%s\n", ctrl->m_strTitle.GetText());
  if (std::ferror(file)) return false;

  // Key halves are sign-extended 16-bit values; the longest, "-32768", takes seven bytes with its
  // terminator.
  char bank[8], patch[8];
  for (long i = 0; i < instrument->m_patchNames.GetCount(); ++i) {
    long key;
    CNameList* list;
    instrument->m_patchNames.GetAt(i, &key, &list);
    if (!list || list == CInstrument::GetDefaultPatchNames()) continue;
    FormatKeyHalf(bank, sizeof bank, CInstrument::KeyBank(key));
    if (std::fprintf(file, "Patch[%s]=%s\n", bank, list->m_strTitle.GetText()) < 0) return false;
  }
  for (long i = 0; i < instrument->m_noteNames.GetCount(); ++i) {
    long key;
    CNameList* list;
    instrument->m_noteNames.GetAt(i, &key, &list);
    if (!list || list == CInstrument::GetDefaultNoteNames()) continue;
    FormatKeyHalf(bank, sizeof bank, CInstrument::KeyBank(key));
    FormatKeyHalf(patch, sizeof patch, CInstrument::KeyPatch(key));
    if (std::fprintf(file, "Key[%s,%s]=%s\n", bank, patch, list->m_strTitle.GetText()) < 0)
      return false;
  }
  for (long i = 0; i < instrument->m_drums.GetCount(); ++i) {
    long key;
    int flag;
    instrument->m_drums.GetAt(i, &key, &flag);
    if (!flag) continue;
    FormatKeyHalf(bank, sizeof bank, CInstrument::KeyBank(key));
    FormatKeyHalf(patch, sizeof patch, CInstrument::KeyPatch(key));
    if (std::fprintf(file, "Drum[%s,%s]=%c\n", bank, patch, '1') < 0) return false;
  }
  return std::ferror(file) == 0;
}

// Closes the file; on failure (before or while closing) deletes it. The result is ok after it.
int FinishFile(std::FILE* file, const char* path, bool ok) {
  // The error flag must be read before fclose, after which the stream may no longer be used.
  if (std::ferror(file)) ok = false;
  // Buffered text may reach the disk only now, so a full disk can show up first as a failed close.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) std::remove(path);
  return ok ? 1 : 0;
}

}  // namespace

int WriteInstruments(std::FILE* file) {
  for (long i = 0; g_pTheInstruments && i < g_pTheInstruments->GetCount(); ++i) {
    CInstrument* instrument = g_pTheInstruments->GetAt(i);
    // The default instrument is made by the program and is left out of the file.
    if (instrument == g_pTheDefaultInstrument) continue;
    if (!WriteInstrument(file, instrument)) return 0;
  }
  return std::ferror(file) == 0;
}

int SeqReadInstrumentFile(const char* path) {
  std::FILE* file = path ? std::fopen(path, "r") : nullptr;
  if (!file) return 0;
  ReadSections(file, FILTERS());
  std::fclose(file);
  return 1;
}

int SeqWriteInstrumentFile(const char* path) {
  std::FILE* file = path ? std::fopen(path, "w") : nullptr;
  if (!file) return 0;
  // The chain stops at the first failure, and FinishFile then removes the partial file.
  bool ok = WriteSectionHeader(file, "Patch Names") && WriteNameListSet(file, g_pThePatchNames) &&
            WriteSectionHeader(file, "Note Names") && WriteNameListSet(file, g_pTheNoteNames) &&
            WriteSectionHeader(file, "Controller Names") &&
            WriteNameListSet(file, g_pTheCtrlNames) &&
            WriteSectionHeader(file, "Instrument Definitions") && WriteInstruments(file);
  return FinishFile(file, path, ok);
}

int SeqReadInstrumentTitles(const char* path, CSeqStringSet* titles) {
  std::FILE* file = path ? std::fopen(path, "r") : nullptr;
  if (!file) return 0;
  CLineReader in(file);
  bool found = false;
  bool ok = titles != nullptr;
  char title[kLineChars + 1];
  while (ok && in.Next()) {
    const char* line = in.Line();
    if (!found)
      found = IsHeader(line) && ClassifyHeader(line) == SectionInstruments;
    else if (GetTitle(line, title))
      ok = titles->Add(title);
  }
  std::fclose(file);
  return ok ? 1 : 0;
}

int SeqImportInstruments(const char* path, const CSeqStringSet& names) {
  std::FILE* file = path ? std::fopen(path, "r") : nullptr;
  if (!file) return 0;
  CSeqStringSet patches, notes, ctrls;
  // These two lists are read in any case, even if no chosen instrument names them.
  bool ok = patches.Add("General MIDI") && ctrls.Add("Standard");
  // Once an Add has failed this does nothing more, so the failure stays in ok and ends the pass.
  auto need = [&ok](CSeqStringSet& set, const char* title) {
    if (ok && !set.Contains(title)) ok = set.Add(title);
  };

  // First pass: the titles of the lists that the chosen instruments name.
  CLineReader in(file);
  bool inInstruments = false;
  bool chosen = false;
  char title[kLineChars + 1];
  while (ok && in.Next()) {
    char* line = in.Line();
    if (IsHeader(line)) {
      inInstruments = ClassifyHeader(line) == SectionInstruments;
      chosen = false;
      continue;
    }
    if (!inInstruments) continue;
    if (GetTitle(line, title)) {
      chosen = names.Contains(title);
      continue;
    }
    if (!chosen || IsComment(line)) continue;
    // Parsing cuts the line in place and the value points into it; need stores a copy before the
    // next line overwrites it.
    INSTRLINE parsed = ParseInstrumentLine(line);
    if (parsed.kind == INSTRLINE::Patch)
      need(patches, parsed.value);
    else if (parsed.kind == INSTRLINE::Key)
      need(notes, parsed.value);
    else if (parsed.kind == INSTRLINE::Control)
      need(ctrls, parsed.value);
  }
  if (!ok) {
    std::fclose(file);
    return 0;
  }

  // Second pass: those lists and the chosen instruments.
  std::rewind(file);
  // The filters point to the local sets, which must live until ReadSections returns. Defaults stay
  // off because they are class-wide and would affect instruments that were not imported.
  FILTERS filters;
  filters.patches = &patches;
  filters.notes = &notes;
  filters.ctrls = &ctrls;
  filters.instruments = &names;
  filters.setDefaults = false;
  ReadSections(file, filters);
  std::fclose(file);
  return 1;
}

int SeqExportInstrument(const char* path, const char* instrumentName) {
  CInstrument* instrument;
  if (!g_pTheInstruments || !g_pTheInstruments->Find(instrumentName, &instrument)) return 0;
  // The distinct lists the instrument uses, in the order of its entries.
  CNameListPtrSet patchLists(16, 0), noteLists(16, 0);
  for (long i = 0; i < instrument->m_patchNames.GetCount(); ++i) {
    CNameList* list = instrument->m_patchNames.GetAt(i);
    if (list && list != CInstrument::GetDefaultPatchNames() && !patchLists.Add(list)) return 0;
  }
  for (long i = 0; i < instrument->m_noteNames.GetCount(); ++i) {
    CNameList* list = instrument->m_noteNames.GetAt(i);
    if (list && list != CInstrument::GetDefaultNoteNames() && !noteLists.Add(list)) return 0;
  }
  CNameList* ctrl = instrument->m_pCtrlNames;
  bool writeCtrl = ctrl && ctrl != CInstrument::GetDefaultCtrlNames();

  // Opening for writing empties an existing file, so it waits until the instrument is found and
  // its lists are collected; a failure up to here leaves the old file intact.
  std::FILE* file = path ? std::fopen(path, "w") : nullptr;
  if (!file) return 0;
  bool ok = WriteSectionHeader(file, "Patch Names");
  for (long i = 0; ok && i < patchLists.GetCount(); ++i)
    ok = WriteNameList(file, patchLists.GetAt(i));
  ok = ok && WriteSectionHeader(file, "Note Names");
  for (long i = 0; ok && i < noteLists.GetCount(); ++i)
    ok = WriteNameList(file, noteLists.GetAt(i));
  // With the default controller list in use the whole section is left out, header included.
  if (ok && writeCtrl)
    ok = WriteSectionHeader(file, "Controller Names") && WriteNameList(file, ctrl);
  ok =
      ok && WriteSectionHeader(file, "Instrument Definitions") && WriteInstrument(file, instrument);
  return FinishFile(file, path, ok);
}
