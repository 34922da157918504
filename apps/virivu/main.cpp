// virivu: the command-line front end of the engine.
#include <cstdio>
#include <cstring>

#include "engine/seq_open.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "platform/radore/audio.h"
#include "platform/system/midi.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitDevice = 3;

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: virivu [--help] [--version] COMMAND [ARGS]\n"
               "\n"
               "commands:\n"
               "  status    open the engine and report what it found: settings file, audio\n"
               "            engine, MIDI driver and devices, ports, name lists, instruments\n");
}

const char* OpenResultText(SEQOPENRESULT r) {
  switch (r) {
    case SEQOPEN_OK: return "open";
    case SEQOPEN_ALREADY_OPEN: return "already open";
    case SEQOPEN_AUDIO_9: return "the audio engine's configuration has a line it cannot use";
    case SEQOPEN_AUDIO_10: return "the audio engine's configuration cannot be read";
    case SEQOPEN_AUDIO_12: return "the audio engine ran out of memory";
    case SEQOPEN_AUDIO_11: return "the audio engine cannot run at the configured sample rate";
    case SEQOPEN_FAILED: return "the engine could not be opened";
  }
  return "unknown result";
}

void PrintNameLists(const char* what, CNameListSet* set) {
  std::printf("%s name lists:", what);
  for (long i = 0; set && i < set->GetCount(); ++i) std::printf(" \"%s\"", set->GetAt(i)->m_strTitle.GetText());
  std::printf("\n");
}

int CmdStatus(int argc, char** argv) {
  if (argc > 2 && (!std::strcmp(argv[2], "--help") || !std::strcmp(argv[2], "-h"))) {
    std::printf("usage: virivu status\n\nOpens the engine, prints what it found and closes it.\n");
    return kExitOk;
  }
  SEQOPENRESULT r = SeqOpen(nullptr);
  if (r != SEQOPEN_OK) {
    std::fprintf(stderr, "virivu: %s (result %d)\n", OpenResultText(r), static_cast<int>(r));
    return kExitDevice;
  }
  std::printf("settings file: %s\n", g_szConfigPath);
  std::printf("audio engine: open, %s hardware clock\n", AudIsHardwareInstalled() ? "with" : "without");
  std::printf("MIDI driver: %s\n", sysmidi::DriverName());
  CMidiOutDevPtrList* outs = SeqGetTheMidiOutDevices();
  std::printf("MIDI outputs:\n");
  for (long i = 0; i < outs->GetCount(); ++i) {
    CMidiOutDev* d = outs->GetAt(i);
    std::printf("  %ld: %s%s\n", i, d->m_uId == 0xFFFF ? "(mapper) " : "", d->m_szName);
  }
  CMidiInDevPtrList* ins = SeqGetTheMidiInDevices();
  std::printf("MIDI inputs:\n");
  for (long i = 0; i < ins->GetCount(); ++i)
    std::printf("  %ld: %s%s\n", i, ins->GetAt(i)->m_szName, ins->GetAt(i)->IsOpen() ? " (open)" : "");
  std::printf("MIDI ports: %d, audio ports: %d\n", CTheOutPorts::GetMidiPortCount(), CTheOutPorts::GetAudioPortCount());
  PrintNameLists("patch", SeqGetThePatchNames());
  PrintNameLists("note", SeqGetTheNoteNames());
  PrintNameLists("controller", SeqGetTheCtrlNames());
  CInstrumentSet* instruments = SeqGetTheInstruments();
  std::printf("instruments:");
  for (long i = 0; i < instruments->GetCount(); ++i) std::printf(" \"%s\"", instruments->GetAt(i)->m_strName.GetText());
  std::printf("\n");
  SeqClose();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("virivu %s\n", VIRIVU_VERSION);
    return kExitOk;
  }
  if (!std::strcmp(argv[1], "status")) return CmdStatus(argc, argv);
  std::fprintf(stderr, "virivu: unknown command '%s' (try --help)\n", argv[1]);
  return kExitUsage;
}
