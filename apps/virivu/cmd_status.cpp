// virivu status: opens the engine and reports what it found.
#include <cstdio>

#include "commands.h"
#include "engine/seq_open.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "platform/radore/audio.h"
#include "platform/system/midi.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"

namespace cli {
namespace {

// A null set is allowed: the loop condition tests the pointer before every GetCount, so the line
// then holds just its heading. An empty set prints the same way.
void PrintNameLists(const char* what, CNameListSet* set) {
  std::printf("%s name lists:", what);
  for (long i = 0; set && i < set->GetCount(); ++i)
    std::printf(" \"%s\"", Utf8(set->GetAt(i)->m_strTitle.GetText()).c_str());
  std::printf("\n");
}

int Run(int argc, char** argv) {
  Args args;
  // A nonzero result from Parse is already the exit code, so it goes straight back to the caller
  // before the engine is touched.
  if (int rc = args.Parse(kStatusCommand, argc, argv, {}, 0, 0)) return rc;
  if (args.WantsHelp()) return PrintHelp(kStatusCommand);

  EngineSession engine;
  // The session is a local object with no explicit close call in this function, so whatever it
  // releases is released when Run returns. Everything queried below has to be read before that.
  if (int rc = engine.Open("status", EngineSession::kRealDevices)) return rc;
  std::printf("settings file: %s\n", g_szConfigPath);
  std::printf("audio engine: open, %s hardware clock\n",
              AudIsHardwareInstalled() ? "with" : "without");
  std::printf("MIDI driver: %s\n", sysmidi::DriverName());
  CMidiOutDevPtrList* outs = SeqGetTheMidiOutDevices();
  std::printf("MIDI outputs:\n");
  for (long i = 0; i < outs->GetCount(); ++i) {
    CMidiOutDev* d = outs->GetAt(i);
    // The entry whose id is 0xFFFF is labelled as the mapper in place of a device number, and it
    // carries no open mark.
    if (d->m_uId == 0xFFFF)
      std::printf("  mapper: %s\n", Utf8(d->m_szName).c_str());
    else
      std::printf("  %u: %s%s\n", d->m_uId, Utf8(d->m_szName).c_str(),
                  d->m_hMidiOut ? " (open)" : "");
  }
  CMidiInDevPtrList* ins = SeqGetTheMidiInDevices();
  std::printf("MIDI inputs:\n");
  for (long i = 0; i < ins->GetCount(); ++i)
    std::printf("  %u: %s%s\n", ins->GetAt(i)->m_uId, Utf8(ins->GetAt(i)->m_szName).c_str(),
                ins->GetAt(i)->IsOpen() ? " (open)" : "");
  std::printf("MIDI ports: %d, audio ports: %d\n", CTheOutPorts::GetMidiPortCount(),
              CTheOutPorts::GetAudioPortCount());
  PrintNameLists("patch", SeqGetThePatchNames());
  PrintNameLists("note", SeqGetTheNoteNames());
  PrintNameLists("controller", SeqGetTheCtrlNames());
  CInstrumentSet* instruments = SeqGetTheInstruments();
  std::printf("instruments:");
  for (long i = 0; i < instruments->GetCount(); ++i)
    std::printf(" \"%s\"", Utf8(instruments->GetAt(i)->m_strName.GetText()).c_str());
  std::printf("\n");
  return kExitOk;
}

}  // namespace

// Run uses this object above its definition, so it relies on the earlier declaration from a
// header. The initializers are positional: name, summary, help text, handler.
const Command kStatusCommand = {
    "status", "open the engine and report what it found",
    "usage: virivu status\n"
    "\n"
    "Opens the engine, prints what it found (settings file, audio engine, MIDI driver, MIDI\n"
    "outputs and inputs, ports, name lists and instruments) and closes it.\n",
    Run};

}  // namespace cli
