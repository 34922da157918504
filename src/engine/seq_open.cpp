#include "engine/seq_open.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "platform/radore/radore.h"
#include "platform/system/clock.h"
#include "platform/system/settings.h"
#include "platform/zavirev/util.h"
#include "play/timer.h"
#include "play/transport.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"
#include "record/audio_record_mapper.h"

int g_bSeqOpen = 0;
char g_szConfigPath[kConfigPathSize] = "";
CMidiInDevPtrList* g_pTheMidiInDevices = nullptr;
CMidiOutDevPtrList* g_pTheMidiOutDevices = nullptr;
CInstrumentSet* g_pTheInstruments = nullptr;
CInstrument* g_pTheDefaultInstrument = nullptr;
CNameListSet* g_pThePatchNames = nullptr;
CNameListSet* g_pTheNoteNames = nullptr;
CNameListSet* g_pTheCtrlNames = nullptr;

CMidiInDevPtrList* SeqGetTheMidiInDevices() { return g_pTheMidiInDevices; }
CMidiOutDevPtrList* SeqGetTheMidiOutDevices() { return g_pTheMidiOutDevices; }
CInstrumentSet* SeqGetTheInstruments() { return g_pTheInstruments; }
CInstrument* SeqGetTheDefaultInstrument() { return g_pTheDefaultInstrument; }
CNameListSet* SeqGetThePatchNames() { return g_pThePatchNames; }
CNameListSet* SeqGetTheNoteNames() { return g_pTheNoteNames; }
CNameListSet* SeqGetTheCtrlNames() { return g_pTheCtrlNames; }

static const char kConfigName[] = "VIRIVU.INI";

int FormConfigPath() {
  // The folder of the module that holds this function: the engine library.
  return ProfileMakeSettingsPath(reinterpret_cast<const void*>(&FormConfigPath), g_szConfigPath,
                                 kConfigPathSize, kConfigName);
}

int ReadConfigInt(const char* key, int defaultValue) {
  return ProfileReadInt(g_szConfigPath, "Options", key, defaultValue);
}

void WriteConfigInt(const char* key, int value) {
  // Room for every 32-bit value ("-2147483648"); a 10-character buffer would cut the longest.
  char text[12];
  std::snprintf(text, sizeof text, "%d", value);
  ProfileWriteString(g_szConfigPath, "Options", key, text);
}

static SEQOPENRESULT MapAudioStatus(int status) {
  switch (status) {
    case 9: return SEQOPEN_AUDIO_9;
    case 10: return SEQOPEN_AUDIO_10;
    case 11: return SEQOPEN_AUDIO_11;
    case 12: return SEQOPEN_AUDIO_12;
    default: return SEQOPEN_FAILED;
  }
}

namespace {
// The generated lists of the last open. They and the three sets outlive SeqClose; the next open
// and the library's unload release them, so that repeated opens do not leak.
CNameList* g_pDiatonic = nullptr;
CNameList* g_pZeroBased = nullptr;
CNameList* g_pOneBased = nullptr;

void ReleaseNameLists() {
  // A list leaves every set on its way out; then the sets' storage goes.
  delete g_pDiatonic;
  delete g_pZeroBased;
  delete g_pOneBased;
  g_pDiatonic = g_pZeroBased = g_pOneBased = nullptr;
  delete g_pThePatchNames;
  delete g_pTheNoteNames;
  delete g_pTheCtrlNames;
  g_pThePatchNames = g_pTheNoteNames = g_pTheCtrlNames = nullptr;
}
}  // namespace

// Steps 7 to 10: the name list sets, the generated lists and the default instrument. Running
// out of memory here leaves the engine closed with everything of these steps released.
static int CreateNamesAndInstruments() {
  ReleaseNameLists();
  g_pThePatchNames = SysNew<CNameListSet>(16, 0);
  g_pTheNoteNames = SysNew<CNameListSet>(16, 0);
  g_pTheCtrlNames = SysNew<CNameListSet>(16, 0);
  CNameList* diatonic = g_pDiatonic = CDiatonicNoteNames::Create("Diatonic", nullptr);
  CNameList* zeroBased = g_pZeroBased = CNumericNames0To127::Create("0..127", nullptr);
  CNameList* oneBased = g_pOneBased = CNumericNames1To128::Create("1..128", nullptr);
  if (!g_pThePatchNames || !g_pTheNoteNames || !g_pTheCtrlNames || !diatonic || !zeroBased ||
      !oneBased)
    return 0;
  if (!g_pThePatchNames->Add(zeroBased) || !g_pThePatchNames->Add(oneBased)) return 0;
  CInstrument::SetDefaultPatchNames(zeroBased);
  if (!g_pTheNoteNames->Add(diatonic) || !g_pTheNoteNames->Add(zeroBased)) return 0;
  CInstrument::SetDefaultNoteNames(diatonic);
  if (!g_pTheCtrlNames->Add(zeroBased)) return 0;
  CInstrument::SetDefaultCtrlNames(zeroBased);

  g_pTheInstruments = SysNew<CInstrumentSet>(16, 0);
  if (!g_pTheInstruments) return 0;
  g_pTheDefaultInstrument = CInstrument::Create("<default>");
  if (!g_pTheDefaultInstrument || !g_pTheInstruments->Add(g_pTheDefaultInstrument)) return 0;
  return 1;
}

static int g_bAudioDeviceAllowed = 1;

void SeqUseAudioDevice(int allowed) { g_bAudioDeviceAllowed = allowed ? 1 : 0; }

static int WantAudioDevice() {
  if (!g_bAudioDeviceAllowed || GetClockDriver() == ClockDriver::VIRTUAL) return 0;
  if (const char* env = std::getenv("VIRIVU_AUDIO")) {
    if (std::strcmp(env, "none") == 0 || std::strcmp(env, "off") == 0 || std::strcmp(env, "0") == 0)
      return 0;
    if (*env) return 1;
  }
  return ReadConfigInt("AudioDevice", 1) != 0;
}

SEQOPENRESULT SeqOpen(const char* text) {
  if (g_bSeqOpen) return SEQOPEN_ALREADY_OPEN;
  FormConfigPath();

  AudUseDevice(WantAudioDevice());
  int status = AudOpen(text);
  if (status != 0 && status != 3) return MapAudioStatus(status);

  if (!CTransport::OnSeqOpen()) {
    CTheInstrMap::OnSeqClose();
    CTheOutPorts::OnSeqClose();
    CTransport::OnSeqClose();
    return SEQOPEN_FAILED;
  }

  g_pTheMidiInDevices = SysNew<CMidiInDevPtrList>();
  g_pTheMidiOutDevices = SysNew<CMidiOutDevPtrList>();
  if (g_pTheMidiInDevices && g_pTheMidiOutDevices) {
    CreateAllMidiOutDevices();
    CreateAllMidiInDevices();
    CTheOutPorts::OnSeqOpen();
    CTheInstrMap::OnSeqOpen();
    if (CreateNamesAndInstruments()) {
      g_bSeqOpen = 1;
      return SEQOPEN_OK;
    }
  }
  // Out of memory in steps 5 to 10: take down what was built, as a close would.
  SeqClose();
  return SEQOPEN_FAILED;
}

void SeqClose() {
  // A song still playing stops first, while its ports and devices are there for its note-offs
  // and controller resets.
  if (CTransport::m_bPlay) CTransport::Stop(1);
  g_bSeqOpen = 0;
  CAudioRecordMapper::ClearAll();
  AudClose();
  CTheInstrMap::OnSeqClose();
  CTheOutPorts::OnSeqClose();
  CTransport::OnSeqClose();
  if (g_pTheMidiOutDevices) DestroyAllMidiOutDevices();
  if (g_pTheMidiInDevices) DestroyAllMidiInDevices();
  delete g_pTheMidiInDevices;
  g_pTheMidiInDevices = nullptr;
  delete g_pTheMidiOutDevices;
  g_pTheMidiOutDevices = nullptr;
  CInstrument::Destroy(g_pTheDefaultInstrument);
  g_pTheDefaultInstrument = nullptr;
  delete g_pTheInstruments;
  g_pTheInstruments = nullptr;
  // The next open reads the settings file as it then stands, with other programs' changes.
  ProfileDropCopy();
}

void SeqExitHook() {
  if (!g_bSeqOpen) return;
  CTimer::Close();
  for (long i = 0; g_pTheMidiOutDevices && i < g_pTheMidiOutDevices->GetCount(); ++i) {
    CMidiOutDev* dev = g_pTheMidiOutDevices->GetAt(i);
    if (dev->m_hMidiOut) dev->Close();
  }
  for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i) {
    CMidiInDev* dev = g_pTheMidiInDevices->GetAt(i);
    if (dev->IsOpen()) dev->Close();
  }
}

namespace {
// Runs the exit hook when the library unloads (or the process exits) with the engine open.
struct ExitHookRunner {
  ~ExitHookRunner() {
    SeqExitHook();
    ReleaseNameLists();
  }
} g_exitHookRunner;
}  // namespace
