// virivu devices: the MIDI outputs and inputs, the built-in synthesizer, and the port map.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "engine/seq_open.h"
#include "json.h"
#include "platform/radore/aud_device.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"
#include "platform/system/settings.h"
#include "play/timer.h"
#include "playback.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"

namespace cli {
namespace {

// These words appear in the plain list and as "kind" in the JSON, so changing one changes what
// scripts read.
const char* TechName(sysmidi::MidiTech tech) {
  switch (tech) {
    case sysmidi::MidiTech::kPort: return "port";
    case sysmidi::MidiTech::kSynth: return "synth";
    case sysmidi::MidiTech::kMapper: return "mapper";
    case sysmidi::MidiTech::kVirtual: return "virtual";
  }
  return "unknown";
}

// The device names of a device section of the settings file, in key order.
std::vector<std::string> ConfiguredNames(const char* section, const char* maxKey) {
  // Keys without a value are skipped, so a name's index here can be lower than its key: with only
  // keys 0 and 2 set, the name of key 2 stands at index 1.
  std::vector<std::string> names;
  // Without maxKey the keys 0 to 15 are tried. The loop stops at key 999 even if the settings give
  // a larger number.
  int max = ProfileReadInt(g_szConfigPath, section, maxKey, 15);
  for (int k = 0; k <= max && k < 1000; ++k) {
    char key[16];
    char name[256];
    std::snprintf(key, sizeof key, "%d", k);
    if (ProfileReadString(g_szConfigPath, section, key, "", name, sizeof name) > 0) {
      // The engine compares the first 31 characters.
      name[31] = 0;
      names.push_back(name);
    }
  }
  return names;
}

// Compares whole names, case included.
bool Contains(const std::vector<std::string>& names, const char* name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// One output as both listings show it. dev is borrowed from the engine's device list, so an entry
// must not outlive the engine session; kind points to a string constant.
struct OutInfo {
  CMidiOutDev* dev;
  const char* kind;
  int port;  // -1 when the device is no port
  bool configured;
};

// One input, with dev borrowed from the engine in the same way. configured tells that the settings
// file names it, not that it is open.
struct InInfo {
  CMidiInDev* dev;
  bool configured;
};

// Port `text` made the output `want` (or taken out with "none"), the port map saved in the
// settings through the port map's own save. Refused while a configured device is missing or
// closed: the save keeps only the open ports and inputs, and would drop it.
int SetPort(const std::string& text, const std::string& want,
            const std::vector<std::string>& missingOuts, const std::vector<std::string>& missingIns,
            const std::vector<std::string>& outNames) {
  const char* cmd = "devices";
  // Taken before anything changes; both the range check and the choice between replacing and
  // appending depend on it.
  const int count = CTheOutPorts::GetMidiPortCount();
  long port;
  if (!ParseInt(text, 0, 255, &port))
    return UsageError(cmd, "--set-port: '%s' is not a port number (0 to 255)", text.c_str());
  // A port equal to count is allowed and means a new one. With three ports, 0 to 2 replace, 3
  // appends and 4 is refused.
  if (port > count)
    return UsageError(
        cmd, "--set-port: ports are numbered from 0 without gaps; the next port is %d", count);
  if (!missingOuts.empty() || !missingIns.empty())
    return Fail(kExitDevice, cmd,
                "the configured %s \"%s\" is not present; saving the ports now would drop it",
                missingOuts.empty() ? "input" : "output",
                (missingOuts.empty() ? missingIns : missingOuts).front().c_str());
  // The map is edited as a list of names in which the index is the port number, and the ports are
  // rebuilt from it afterwards.
  std::vector<std::string> names;
  names.reserve(count);
  for (int p = 0; p < count; ++p) names.push_back(CTheOutPorts::GetMidiOutDev(p)->m_szName);
  // Catches a configured output that is present but serves no port, which the check for missing
  // devices above lets through.
  for (const std::string& n : outNames)
    if (!Contains(names, n.c_str()))
      return Fail(
          kExitDevice, cmd,
          "the configured output \"%s\" cannot be opened; saving the ports now would drop it",
          n.c_str());
  // Tested before the device lookup, so a device that is itself called "none" can be chosen only
  // by its number.
  if (want == "none") {
    if (port == count) return UsageError(cmd, "--set-port: there is no port %ld to take out", port);
    // Later ports move down by one: taking port 1 out of A, B, C leaves A as 0 and C as 1.
    names.erase(names.begin() + port);
  } else {
    CMidiOutDev* dev = nullptr;
    long id;
    // Text that reads as a whole number in range is taken as a device number, so a device named
    // "5" cannot be picked by that name. id is set only when byNumber is true, and is read only
    // then.
    bool byNumber = ParseInt(want, 0, 65535, &id);
    CMidiOutDevPtrList* outs = SeqGetTheMidiOutDevices();
    // Ends at the first match, so of several outputs with the same name the earliest in the
    // engine's list is taken.
    for (long i = 0; outs && i < outs->GetCount() && !dev; ++i) {
      CMidiOutDev* d = outs->GetAt(i);
      if (d->m_uId == sysmidi::kMidiMapper) continue;
      if (byNumber ? d->m_uId == static_cast<unsigned>(id) : want == d->m_szName) dev = d;
    }
    if (!dev)
      return Fail(kExitDevice, cmd, "there is no MIDI output %s%s%s (see virivu devices)",
                  byNumber ? "" : "named \"", want.c_str(), byNumber ? "" : "\"");
    // The chosen output goes in by name even when it was given by number, because names are what
    // the settings store.
    if (port == count)
      names.push_back(dev->m_szName);
    else
      names[port] = dev->m_szName;
  }
  // All ports are taken out and added again in list order. A failure returns before SaveConfig, so
  // the settings file keeps the old map although this process has already dropped its ports.
  CTheOutPorts::RemoveAllMidiOutPorts();
  for (const std::string& n : names)
    if (!CTheOutPorts::AddMidiOutPort(n.c_str()))
      return Fail(kExitDevice, cmd,
                  "the MIDI output \"%s\" cannot be opened; the settings were not changed",
                  n.c_str());
  CTheOutPorts::SaveConfig();
  // The save is checked by reading the section back and comparing it with the intended list; a
  // difference in names, order or number counts as a failed save.
  if (ConfiguredNames("MIDI Output Devices", "MaxOutPort") != names)
    return Fail(kExitFile, cmd, "%s: the port map could not be saved", g_szConfigPath);
  std::printf("MIDI ports:");
  if (names.empty()) std::printf(" none");
  // The comma goes before every entry but the first, giving: 0 = "A", 1 = "B".
  for (std::size_t p = 0; p < names.size(); ++p)
    std::printf("%s %zu = \"%s\"", p ? "," : "", p, names[p].c_str());
  std::printf("\nsettings: %s\n", g_szConfigPath);
  return kExitOk;
}

int Run(int argc, char** argv) {
  Args args;
  // No positional arguments are accepted; --set-port takes exactly two values, the port and the
  // device.
  if (int rc = args.Parse(kDevicesCommand, argc, argv, {{"--json", 0}, {"--set-port", 2}}, 0, 0))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kDevicesCommand);

  EngineSession engine;
  // Real devices are opened even for a plain listing, since the open states and the port map come
  // from the running engine.
  if (int rc = engine.Open("devices", EngineSession::kRealDevices)) return rc;

  // Read after Open, which the settings path needs, and before SetPort can rewrite the section, so
  // they show what was configured when the command started.
  std::vector<std::string> outNames = ConfiguredNames("MIDI Output Devices", "MaxOutPort");
  std::vector<std::string> inNames = ConfiguredNames("MIDI Input Devices", "MaxInPort");

  std::vector<OutInfo> outs;
  CMidiOutDevPtrList* outList = SeqGetTheMidiOutDevices();
  for (long i = 0; outList && i < outList->GetCount(); ++i) {
    CMidiOutDev* d = outList->GetAt(i);
    // The mapper is not listed as an output of its own; its target is reported separately below.
    if (d->m_uId == sysmidi::kMidiMapper) continue;
    sysmidi::MidiOutCaps caps{};
    // A device whose capabilities cannot be read stays in the list with the kind "unknown".
    const char* kind =
        sysmidi::GetOutCaps(d->m_uId, &caps) == sysmidi::kMidiOk ? TechName(caps.tech) : "unknown";
    // Stays -1 when no port uses the device. If several do, the lowest port number is the one
    // shown.
    int port = -1;
    for (int p = 0; p < CTheOutPorts::GetMidiPortCount(); ++p)
      if (CTheOutPorts::GetMidiOutDev(p) == d) {
        port = p;
        break;
      }
    // configured is kept apart from port because a device can be named in the settings and still
    // serve no port.
    outs.push_back({d, kind, port, Contains(outNames, d->m_szName)});
  }
  std::vector<InInfo> ins;
  CMidiInDevPtrList* inList = SeqGetTheMidiInDevices();
  for (long i = 0; inList && i < inList->GetCount(); ++i) {
    CMidiInDev* d = inList->GetAt(i);
    ins.push_back({d, Contains(inNames, d->m_szName)});
  }
  // The built-in synthesizer joins the outputs when a command attaches it, after the
  // driver's outputs; `play` and `render` use this number for it.
  unsigned synthNumber = sysmidi::OutCount();
  // Filled by the search for a soundfont; the listings print it only when synthAvailable is true.
  char soundfont[1024] = "";
  bool synthAvailable = sysmidi::synth::FindSoundfont(soundfont, sizeof soundfont);
  unsigned mapper = sysmidi::MapperTarget();
  std::vector<std::string> missingOuts, missingIns;
  // A configured name is missing when no present device has it, whether or not that device is
  // open. SetPort refuses to save while either list has entries.
  for (const std::string& n : outNames) {
    bool found = false;
    for (const OutInfo& o : outs) found = found || n == o.dev->m_szName;
    if (!found) missingOuts.push_back(n);
  }
  for (const std::string& n : inNames) {
    bool found = false;
    for (const InInfo& in : ins) found = found || n == in.dev->m_szName;
    if (!found) missingIns.push_back(n);
  }

  // Handled before the listings, so --json given along with --set-port has no effect on what is
  // printed.
  if (args.Has("--set-port"))
    return SetPort(args.Value("--set-port", 0), args.Value("--set-port", 1), missingOuts,
                   missingIns, outNames);

  // The audio engine's device: its ports and what they can record from.
  std::vector<std::string> audioSources;
  // The lambda captures nothing, so that it converts to a plain function pointer; the vector
  // reaches it through the void pointer. push_back copies each name, so it need not outlive the
  // callback.
  CAudDevice::ListSources(
      [](const char* name, void* v) { static_cast<std::vector<std::string>*>(v)->push_back(name); },
      &audioSources);

  // The whole object is built in memory and printed at the end. Each Key must be followed by
  // exactly one value, and each Begin needs its matching End on every path.
  if (args.Has("--json")) {
    JsonWriter w;
    w.BeginObject();
    w.Member("driver", sysmidi::DriverName());
    const long lookAhead = static_cast<long>(CTimer::LookAheadUs());
    const long driverLatency = static_cast<long>(sysmidi::OutputLatencyUs());
    // The total is the sum of the two members that follow: a look-ahead of 5000 and a driver
    // latency of 3000 give 8000 microseconds.
    w.Member("outputLatencyUs", lookAhead + driverLatency);
    w.Member("lookAheadUs", lookAhead);
    w.Member("driverLatencyUs", driverLatency);
    w.Key("outputs");
    w.BeginArray();
    for (const OutInfo& o : outs) {
      w.BeginObject();
      w.Member("number", static_cast<long>(o.dev->m_uId));
      w.Member("name", o.dev->m_szName);
      w.Member("kind", o.kind);
      w.MemberBool("open", o.dev->m_hMidiOut != nullptr);
      w.MemberBool("configured", o.configured);
      // The member is always written, with null for a device that is no port, so that readers can
      // rely on the key being there.
      w.Key("port");
      if (o.port >= 0)
        w.Int(o.port);
      else
        w.Null();
      w.EndObject();
    }
    w.EndArray();
    w.Key("synthesizer");
    w.BeginObject();
    w.Member("number", static_cast<long>(synthNumber));
    w.Member("name", sysmidi::synth::kSynthName);
    w.MemberBool("available", synthAvailable);
    w.Key("soundfont");
    if (synthAvailable)
      w.String(soundfont);
    else
      w.Null();
    w.EndObject();
    w.Key("mapper");
    // Written only when the target is a real driver output. A target equal to kMidiMapper, or a
    // number from synthNumber up, becomes null.
    if (mapper != sysmidi::kMidiMapper && mapper < synthNumber)
      w.Int(mapper);
    else
      w.Null();
    w.Key("inputs");
    w.BeginArray();
    for (const InInfo& in : ins) {
      w.BeginObject();
      w.Member("number", static_cast<long>(in.dev->m_uId));
      w.Member("name", in.dev->m_szName);
      w.MemberBool("open", in.dev->IsOpen());
      w.MemberBool("configured", in.configured);
      w.EndObject();
    }
    w.EndArray();
    w.Key("ports");
    w.BeginArray();
    for (int p = 0; p < CTheOutPorts::GetMidiPortCount(); ++p) {
      CMidiOutDev* d = CTheOutPorts::GetMidiOutDev(p);
      w.BeginObject();
      w.Member("port", p);
      // A port without a device gets number 0, which is also a valid output number; the empty name
      // beside it tells the two apart.
      w.Member("device", static_cast<long>(d ? d->m_uId : 0));
      w.Member("name", d ? d->m_szName : "");
      w.EndObject();
    }
    w.EndArray();
    w.Key("audioPorts");
    w.BeginArray();
    // Audio ports have negative numbers: with two of them the loop gives -2 and -1 and ends before
    // 0, where the MIDI ports begin.
    for (int p = -CTheOutPorts::GetAudioPortCount(); p < 0; ++p) {
      w.BeginObject();
      w.Member("port", p);
      w.Member("name", CTheOutPorts::GetName(p));
      w.EndObject();
    }
    w.EndArray();
    w.Key("audioDevice");
    // Without an open audio device the member is null rather than an object with empty arrays.
    if (!CAudDevice::IsOpen()) {
      w.Null();
    } else {
      w.BeginObject();
      w.Member("client", CAudDevice::GetClientName());
      // Two passes over the same ports, 0 for the inputs and 1 for the outputs, so that each array
      // holds one direction.
      for (int output = 0; output < 2; ++output) {
        w.Key(output ? "outputs" : "inputs");
        w.BeginArray();
        // The comparison with the pass number works only while IsOutputPort gives 0 or 1.
        for (int i = 0; i < CAudDevice::GetPortCount(); ++i)
          if (CAudDevice::IsOutputPort(i) == output) w.String(CAudDevice::GetPortName(i));
        w.EndArray();
      }
      w.Key("sources");
      w.BeginArray();
      for (const std::string& n : audioSources) w.String(n);
      w.EndArray();
      w.EndObject();
    }
    // Always an object with both arrays, empty when every configured device is present.
    w.Key("missing");
    w.BeginObject();
    w.Key("outputs");
    w.BeginArray();
    for (const std::string& n : missingOuts) w.String(n);
    w.EndArray();
    w.Key("inputs");
    w.BeginArray();
    for (const std::string& n : missingIns) w.String(n);
    w.EndArray();
    w.EndObject();
    w.EndObject();
    std::printf("%s\n", w.Text().c_str());
    return kExitOk;
  }

  std::printf("MIDI driver: %s\n", sysmidi::DriverName());
  std::printf("output latency: %s\n", OutputLatencyText().c_str());
  std::printf("outputs:\n");
  for (const OutInfo& o : outs) {
    std::printf("  %u: %s [%s]", o.dev->m_uId, o.dev->m_szName, o.kind);
    if (o.dev->m_hMidiOut) std::printf(" open");
    // The port number already implies that the device is in use, so "configured" is shown only for
    // an output that the settings name but no port serves.
    if (o.port >= 0)
      std::printf(", port %d", o.port);
    else if (o.configured)
      std::printf(", configured");
    std::printf("\n");
  }
  if (synthAvailable)
    std::printf("  %u: %s [synth] built in, soundfont %s\n", synthNumber,
                sysmidi::synth::kSynthName, soundfont);
  else
    std::printf("  %u: %s [synth] built in, unavailable: no soundfont in /usr/share/sounds/sf2/\n",
                synthNumber, sysmidi::synth::kSynthName);
  // The same condition as for the JSON member "mapper"; the two have to change together.
  if (mapper != sysmidi::kMidiMapper && mapper < synthNumber)
    std::printf("  default output: %u\n", mapper);
  std::printf("inputs:\n");
  if (ins.empty()) std::printf("  (none)\n");
  for (const InInfo& in : ins)
    std::printf("  %u: %s%s%s\n", in.dev->m_uId, in.dev->m_szName, in.dev->IsOpen() ? " open" : "",
                in.configured ? ", configured" : "");
  std::printf("MIDI ports:");
  if (CTheOutPorts::GetMidiPortCount() == 0) std::printf(" none");
  for (int p = 0; p < CTheOutPorts::GetMidiPortCount(); ++p) {
    CMidiOutDev* d = CTheOutPorts::GetMidiOutDev(p);
    std::printf("%s %d = output %u", p ? "," : "", p, d ? d->m_uId : 0);
  }
  std::printf("\n");
  std::printf("audio ports:");
  if (CTheOutPorts::GetAudioPortCount() == 0) std::printf(" none");
  for (int p = -CTheOutPorts::GetAudioPortCount(); p < 0; ++p) {
    const char* name = CTheOutPorts::GetName(p);
    // The first entry is recognised by its number, since this count starts at minus the number of
    // ports and not at 0.
    std::printf("%s %d = \"%s\"", p == -CTheOutPorts::GetAudioPortCount() ? "" : ",", p,
                name ? name : "");
  }
  std::printf("\n");
  if (CAudDevice::IsOpen()) {
    std::printf("audio device: JACK client %s\n", CAudDevice::GetClientName());
    // "input " carries a trailing blank so that the names line up with those after "output".
    for (int i = 0; i < CAudDevice::GetPortCount(); ++i)
      std::printf("  %s %s\n", CAudDevice::IsOutputPort(i) ? "output" : "input ",
                  CAudDevice::GetPortName(i));
    std::printf("audio sources (for record --audio-in):");
    if (audioSources.empty()) std::printf(" none");
    for (const std::string& n : audioSources) std::printf("\n  %s", n.c_str());
    std::printf("\n");
  } else {
    std::printf("audio device: none (no JACK server, or VIRIVU_AUDIO=none)\n");
  }
  // Missing devices are reported on stdout as part of the listing and do not change the exit
  // status.
  for (const std::string& n : missingOuts)
    std::printf("configured output not present: %s\n", n.c_str());
  for (const std::string& n : missingIns)
    std::printf("configured input not present: %s\n", n.c_str());
  return kExitOk;
}

}  // namespace

// The values follow the field order of Command: name, summary, help, run. The help text spells out
// the JSON members and the rules of --set-port, so it must be kept in step with Run and SetPort.
const Command kDevicesCommand = {
    "devices", "list MIDI outputs and inputs and the ports they serve",
    "usage: virivu devices [--json | --set-port N DEVICE]\n"
    "\n"
    "Lists the MIDI outputs and inputs of the MIDI driver in use with their numbers, names, kind\n"
    "and open state, the built-in synthesizer, and the output ports: the devices that the\n"
    "settings file (section \"MIDI Output Devices\") makes port 0, 1, ... Inputs named in\n"
    "\"MIDI Input Devices\" are opened and marked configured. The numbers and names are what\n"
    "`play --out` and `record --in` take. VIRIVU_MIDI=virtual|jack|alsa chooses the driver.\n"
    "\n"
    "  --set-port N DEVICE   makes the MIDI output DEVICE (number or name) port N and saves\n"
    "           the port map in the settings file; N may be the next port after the last, and\n"
    "           DEVICE none takes port N out (the ports after it move down). Refused while a\n"
    "           configured device is missing or cannot be opened, since saving would drop it.\n"
    "  --json   one JSON object: driver, outputs (number, name, kind, open, configured, port),\n"
    "           synthesizer (number, name, available, soundfont), mapper, inputs (number,\n"
    "           name, open, configured), ports (port, device, name), audioPorts (port, name),\n"
    "           audioDevice (client, inputs, outputs, sources: the JACK ports of the audio\n"
    "           engine and the audio ports that record --audio-in takes; null without a\n"
    "           JACK server), missing (configured devices that are not present: outputs,\n"
    "           inputs)\n",
    Run};

}  // namespace cli
