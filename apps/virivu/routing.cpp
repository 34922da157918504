/*
 * Connects a run to its MIDI driver, its devices and its clock. The driver comes first, because
 * adding virtual devices and choosing an output both ask it what exists; once the engine is open,
 * SetUpOutputPorts turns the choice into a port map and OpenInput opens an input. RunClock
 * measures the run from m_startUs, which Begin sets, and each Step lets time pass and then injects
 * the scripted messages that have come due. The device functions return an exit code, while
 * RunClock's file functions return false with a reason.
 */
#include "routing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "engine/seq_open.h"
#include "json.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"
#include "platform/system/midi_virtual.h"
#include "platform/system/notify.h"
#include "platform/system/settings.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"

namespace cli {

namespace {

// Virtual time starts at one second, so a time taken from it during a run is not 0, the value
// WriteVirtualLog reads as "not a timed send".
constexpr QWORD kVirtualOriginUs = 1000000;

// A null list, which getenv gives for an unset variable, yields no names. Empty parts are dropped,
// so "A,,B," gives A and B; spaces stay part of a name.
std::vector<std::string> SplitNames(const char* list) {
  std::vector<std::string> names;
  if (!list) return names;
  std::string s = list, cur;
  for (char c : s) {
    if (c == ',') {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last name has no comma after it to push it.
  if (!cur.empty()) names.push_back(cur);
  return names;
}

// The shortened match needs a name of exactly 31 characters; a shorter one must equal want in
// full, so "Synth" does not match "Synth 2".
bool SameName(const std::string& want, const char* name) {
  // The engine keeps 31 characters of a name; a name typed in full matches too.
  return want == name || (std::strlen(name) == 31 && want.compare(0, 31, name) == 0);
}

}  // namespace

int ChooseMidiDriver(const char* command) {
  const char* want = std::getenv("VIRIVU_MIDI");
  if (!want || !*want) {
    // The first real driver that works, else the virtual one, without the device layer's
    // notice: the commands say which driver they use where it matters.
    sysmidi::UseDriver(nullptr);
    return kExitOk;
  }
  // Checked before the driver is started, so that a mistyped name is a usage error and not a
  // device failure.
  bool known =
      !std::strcmp(want, "virtual") || !std::strcmp(want, "jack") || !std::strcmp(want, "alsa");
  if (!known)
    return UsageError(command, "unknown MIDI driver '%s' in VIRIVU_MIDI (virtual, jack, alsa)",
                      want);
  // A driver asked for by name must start: falling back to virtual devices would play to
  // nowhere without the user knowing.
  if (sysmidi::UseDriver(want) != sysmidi::kMidiOk)
    return Fail(kExitDevice, command, "the %s MIDI driver cannot start (VIRIVU_MIDI=%s)", want,
                want);
  return kExitOk;
}

void AddVirtualDevices() {
  // Depends on ChooseMidiDriver having run; with a real driver both variables are ignored.
  if (std::strcmp(sysmidi::DriverName(), "virtual") != 0) return;
  for (const std::string& n : SplitNames(std::getenv("VIRIVU_VIRTUAL_OUTPUTS")))
    sysmidi::virt::AddOutput(n.c_str());
  for (const std::string& n : SplitNames(std::getenv("VIRIVU_VIRTUAL_INPUTS")))
    sysmidi::virt::AddInput(n.c_str());
}

int ChooseOutput(const char* command, const std::string& want, OutputChoice* out) {
  const unsigned count = sysmidi::OutCount();
  // With no synthesizer attached, it takes the number just past the last device: with 3 devices (0
  // to 2), 3 means the synthesizer and 4 is refused.
  const unsigned synthNumber = sysmidi::synth::Attached() ? sysmidi::synth::OutputId() : count;
  if (!want.empty()) {
    long n;
    // Text that reads as a number is not tried as a name afterwards, so a device called "7" cannot
    // be reached by its name.
    if (ParseInt(want, 0, 65535, &n)) {
      if (static_cast<unsigned>(n) == synthNumber) {
        out->synth = true;
        out->name = sysmidi::synth::kSynthName;
        return kExitOk;
      }
      sysmidi::MidiOutCaps caps{};
      if (static_cast<unsigned>(n) >= count ||
          sysmidi::GetOutCaps(static_cast<unsigned>(n), &caps) != sysmidi::kMidiOk)
        return Fail(kExitDevice, command, "there is no MIDI output %ld (see virivu devices)", n);
      out->id = static_cast<unsigned>(n);
      out->name = caps.szName;
      return kExitOk;
    }
    // Tested before the device list, so the synthesizer wins over a device of the same name.
    if (want == sysmidi::synth::kSynthName) {
      out->synth = true;
      out->name = want;
      return kExitOk;
    }
    for (unsigned id = 0; id < count; ++id) {
      sysmidi::MidiOutCaps caps{};
      if (sysmidi::GetOutCaps(id, &caps) == sysmidi::kMidiOk && want == caps.szName) {
        out->id = id;
        out->name = caps.szName;
        return kExitOk;
      }
    }
    return Fail(kExitDevice, command, "there is no MIDI output named \"%s\" (see virivu devices)",
                want.c_str());
  }
  // The ports the settings file configures, when one of them is present.
  char path[kConfigPathSize];
  if (ProfileMakeSettingsPath(reinterpret_cast<const void*>(&FormConfigPath), path, sizeof path,
                              "VIRIVU.INI")) {
    // Keys "0" to MaxOutPort are tried, 16 of them when the setting is missing; the test against
    // 1000 bounds the loop when the setting is very large.
    int max = ProfileReadInt(path, "MIDI Output Devices", "MaxOutPort", 15);
    for (int k = 0; k <= max && k < 1000; ++k) {
      char key[16], name[256];
      std::snprintf(key, sizeof key, "%d", k);
      if (ProfileReadString(path, "MIDI Output Devices", key, "", name, sizeof name) <= 0) continue;
      // Cuts the configured name to 31 characters, the length at which SameName accepts a longer
      // device name that begins with it. A shorter name has ended earlier and is unchanged.
      name[31] = 0;
      for (unsigned id = 0; id < count; ++id) {
        sysmidi::MidiOutCaps caps{};
        if (sysmidi::GetOutCaps(id, &caps) == sysmidi::kMidiOk && SameName(caps.szName, name)) {
          // One configured device being present is enough to keep the whole map. id and name stay
          // unset, which is why SetUpOutputPorts looks at configured before anything else.
          out->configured = true;
          return kExitOk;
        }
      }
    }
  }
  for (unsigned id = 0; id < count; ++id) {
    sysmidi::MidiOutCaps caps{};
    // A port leading out of the process; on the virtual driver its devices stand in for ports.
    if (sysmidi::GetOutCaps(id, &caps) == sysmidi::kMidiOk &&
        (caps.tech == sysmidi::MidiTech::kPort || caps.tech == sysmidi::MidiTech::kVirtual)) {
      out->id = id;
      out->name = caps.szName;
      return kExitOk;
    }
  }
  // The last resort. id is left at 0 and must not be used when synth is set; SetUpOutputPorts asks
  // the synthesizer for its number instead.
  out->synth = true;
  out->name = sysmidi::synth::kSynthName;
  return kExitOk;
}

int SetUpOutputPorts(const char* command, const OutputChoice& choice) {
  if (choice.configured) {
    if (CTheOutPorts::GetMidiPortCount() == 0)
      return Fail(kExitDevice, command, "none of the configured MIDI output ports can be opened");
    return kExitOk;
  }
  // The map is emptied first so that the device added below becomes port 0.
  CTheOutPorts::RemoveAllMidiOutPorts();
  CMidiOutDevPtrList* outs = SeqGetTheMidiOutDevices();
  unsigned id = choice.synth ? sysmidi::synth::OutputId() : choice.id;
  for (long i = 0; outs && i < outs->GetCount(); ++i) {
    CMidiOutDev* d = outs->GetAt(i);
    // Devices are matched by their number, not by their place in the engine's list.
    if (d->m_uId != id) continue;
    // The port map finds devices by name; make sure it is this one that opens.
    if (!d->Open()) break;
    if (CTheOutPorts::AddMidiOutPort(d->m_szName) && CTheOutPorts::GetMidiOutDev(0) == d)
      return kExitOk;
    // Another device of the same name may have taken the port; the map is emptied again so that
    // nothing plays to the wrong one.
    CTheOutPorts::RemoveAllMidiOutPorts();
    break;
  }
  return Fail(kExitDevice, command, "the MIDI output \"%s\" cannot be opened", choice.name.c_str());
}

void AllNotesOff() {
  for (int p = 0; p < CTheOutPorts::GetMidiPortCount(); ++p)
    for (int ch = 0; ch < 16; ++ch) {
      // 0xB0 | ch is a control change on channel ch, so ch 2 sends 0xB2. Controller 64 at 0 lifts
      // the sustain pedal before 123 (all notes off), since a held pedal can keep notes sounding
      // after 123.
      CTheOutPorts::Send(p, static_cast<BYTE>(0xB0 | ch), 64, 0);
      CTheOutPorts::Send(p, static_cast<BYTE>(0xB0 | ch), 123, 0);
    }
}

int OpenInput(const char* command, const std::string& want, std::string* name,
              const char* purpose) {
  CMidiInDevPtrList* ins = SeqGetTheMidiInDevices();
  CMidiInDev* chosen = nullptr;
  if (!want.empty()) {
    long n;
    bool byNumber = ParseInt(want, 0, 65535, &n);
    for (long i = 0; ins && i < ins->GetCount(); ++i) {
      CMidiInDev* d = ins->GetAt(i);
      // The loop runs on after a match, so of several inputs with the same name the last is taken.
      if (byNumber ? d->m_uId == n : SameName(want, d->m_szName)) chosen = d;
    }
    // A client's name alone ("client" of "client:port") means its first port.
    std::string prefix = want + ":";
    // Tried only when no full name matched, and not for a number. The colon keeps "synth" from
    // matching "synth2:out" while it still finds "synth:out".
    for (long i = 0; !chosen && !byNumber && ins && i < ins->GetCount(); ++i)
      if (std::strncmp(ins->GetAt(i)->m_szName, prefix.c_str(), prefix.size()) == 0)
        chosen = ins->GetAt(i);
    if (!chosen)
      return Fail(kExitDevice, command, "there is no MIDI input %s%s%s (see virivu devices)",
                  byNumber ? "" : "named \"", want.c_str(), byNumber ? "" : "\"");
    // Only the input asked for records.
    for (long i = 0; i < ins->GetCount(); ++i)
      if (ins->GetAt(i) != chosen && ins->GetAt(i)->IsOpen()) ins->GetAt(i)->Close();
  } else {
    // An input that is already open is preferred; only when there is none does the next loop take
    // the first of the list. Other open inputs are left open here, unlike when one is asked for.
    for (long i = 0; ins && i < ins->GetCount() && !chosen; ++i)
      if (ins->GetAt(i)->IsOpen()) chosen = ins->GetAt(i);
    for (long i = 0; ins && i < ins->GetCount() && !chosen; ++i) chosen = ins->GetAt(i);
    if (!chosen)
      return Fail(kExitDevice, command, "there is no MIDI input %s (see virivu devices)", purpose);
  }
  if (!chosen->Open())
    return Fail(kExitDevice, command, "the MIDI input \"%s\" cannot be opened", chosen->m_szName);
  *name = chosen->m_szName;
  return kExitOk;
}

// ---- the clock --------------------------------------------------------------------------------

RunClock::RunClock() {
  // Unset, empty or "0" keeps real time; other values select the virtual clock.
  const char* v = std::getenv("VIRIVU_VIRTUAL_CLOCK");
  m_bVirtual = v && *v && std::strcmp(v, "0") != 0;
  if (m_bVirtual) {
    SetClockDriver(ClockDriver::VIRTUAL);
    VirtualClockSetUs(kVirtualOriginUs);
  }
}

// Feeding at once plays the script lines due at 0 ms before the first Step.
void RunClock::Begin() {
  m_startUs = SysTimeUs();
  Feed();
}

// Until Begin runs, m_startUs is 0 and this is the clock's raw reading, by which early script
// lines would already count as due.
double RunClock::ElapsedMs() const { return static_cast<double>(SysTimeUs() - m_startUs) / 1000.0; }

// On the virtual clock both arguments are ignored and each call moves time by 1 ms.
void RunClock::Step(double maxMs, double deadlineMs) {
  if (m_bVirtual) {
    VirtualClockAdvanceUs(1000);
  } else {
    // The shortest of the limits wins: with maxMs 50, now at 100, the next script line at 120 and
    // a deadline of 110, the wait is 10 ms. A time already past gives a negative wait, which is
    // skipped, and Feed follows at once.
    double waitMs = maxMs;
    if (m_next < m_script.size() || deadlineMs > 0) {
      const double now = ElapsedMs();
      if (m_next < m_script.size()) waitMs = std::min(waitMs, m_script[m_next].ms - now);
      if (deadlineMs > 0) waitMs = std::min(waitMs, deadlineMs - now);
    }
    // The engine's wake (work for the transport's idle processing) and a signal (Ctrl-C) cut
    // the wait short.
    if (waitMs > 0) WaitAppWake(static_cast<long long>(waitMs * 1000));
  }
  Feed();
}

void RunClock::Feed() {
  double now = ElapsedMs();
  // Lines play in file order, so one with an earlier time than its predecessor waits for it: 20
  // then 10 both play at 20. The small tolerance keeps rounding from delaying a line to the next
  // step.
  while (m_next < m_script.size() && m_script[m_next].ms <= now + 1e-9) {
    const Scripted& s = m_script[m_next++];
    // System exclusive entries hold at least their 0xF0, so an empty sysx marks a short message.
    if (!s.sysx.empty())
      sysmidi::virt::InjectLong(m_inputId, s.sysx.data(), s.sysx.size(),
                                SysTimeMs() - sysmidi::virt::InStartTime(m_inputId));
    else
      sysmidi::virt::InjectShortNow(m_inputId, s.msg);
  }
}

bool RunClock::LoadInputScript(unsigned inputId, std::string* why) {
  const char* path = std::getenv("VIRIVU_VIRTUAL_INPUT");
  // Having no script is not an error.
  if (!path || !*path) return true;
  std::ifstream in(path);
  if (!in) {
    *why = std::string(path) + ": cannot open";
    return false;
  }
  m_inputId = inputId;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so the message names the line as an editor shows
    // it.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    double ms;
    std::string b[3];
    if (!(words >> ms >> b[0])) {
      *why = std::string(path) + ":" + std::to_string(number) + ": expected MS and bytes";
      return false;
    }
    // Base 0 lets strtoul take decimal, 0x hex and, with a leading 0, octal; only the low 8 bits
    // are kept.
    if ((std::strtoul(b[0].c_str(), nullptr, 0) & 0xFF) == 0xF0) {
      std::vector<BYTE> bytes{0xF0};
      for (std::string w; words >> w;)
        bytes.push_back(static_cast<BYTE>(std::strtoul(w.c_str(), nullptr, 0)));
      m_script.push_back({ms, 0, bytes});
      continue;
    }
    words >> b[1] >> b[2];
    DWORD msg = 0;
    // The first byte goes lowest: "0x90 60 100" becomes 0x643C90. Bytes left out stay 0.
    for (int k = 0; k < 3 && !b[k].empty(); ++k)
      msg |= (std::strtoul(b[k].c_str(), nullptr, 0) & 0xFF) << (8 * k);
    m_script.push_back({ms, msg, {}});
  }
  return true;
}

bool RunClock::WriteVirtualLog(std::string* why) const {
  const char* path = std::getenv("VIRIVU_VIRTUAL_LOG");
  if (!path || !*path || std::strcmp(sysmidi::DriverName(), "virtual") != 0) return true;
  Output out;
  std::FILE* f = out.Open(path) ? out.Stream() : nullptr;
  if (!f) {
    *why = std::string(path) + ": " + out.Error();
    return false;
  }
  for (const sysmidi::virt::Sent& m : sysmidi::virt::Log()) {
    JsonWriter w;
    w.BeginObject();
    w.Key("ms");
    // Both times become doubles before subtracting, so a message sent before Begin gets a negative
    // time instead of wrapping around. With a start of 1000000 us, a timeMs of 1250 gives 250.
    w.Number((static_cast<double>(m.timeMs) * 1000 - static_cast<double>(m_startUs)) / 1000.0, 3);
    if (m.atUs) {  // a timed send: when it is to sound
      w.Key("atMs");
      w.Number((static_cast<double>(m.atUs) - static_cast<double>(m_startUs)) / 1000.0, 3);
    }
    w.Member("device", static_cast<long>(m.device));
    w.Key("bytes");
    w.BeginArray();
    for (BYTE b : m.bytes) w.Int(b);
    w.EndArray();
    w.EndObject();
    std::fprintf(f, "%s\n", w.Text().c_str());
  }
  if (out.Commit()) return true;
  *why = std::string(path) + ": " + out.Error();
  return false;
}

}  // namespace cli
