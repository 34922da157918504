// Where play and record send and take MIDI: the driver, the output and input devices the user
// names (by number or name, as `virivu devices` lists them), the port map made of them, and the
// clock the run follows.
//
// Testing on the virtual driver: the environment may give the virtual driver devices and input
// and run the transport on the virtual clock, so that a whole run can be checked from outside.
//   VIRIVU_VIRTUAL_OUTPUTS=NAME[,NAME...]  virtual outputs to add
//   VIRIVU_VIRTUAL_INPUTS=NAME[,NAME...]   virtual inputs to add
//   VIRIVU_VIRTUAL_CLOCK=1                 the virtual clock, advanced as fast as possible
//   VIRIVU_VIRTUAL_INPUT=FILE              lines "MS B1 [B2 [B3]]" (decimal, or hex with 0x):
//                                          short messages played into the input in use, MS
//                                          milliseconds after the transport started; a line
//                                          whose first byte is 0xF0 is system exclusive,
//                                          "MS 0xF0 ... 0xF7" (any number of bytes)
//   VIRIVU_VIRTUAL_LOG=FILE                at the end, every message the virtual outputs got,
//                                          one JSON object per line: ms, device, bytes
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

namespace cli {

// Starts the MIDI driver VIRIVU_MIDI names (or the first that works); kExitOk, kExitUsage for
// an unknown name, kExitDevice when the named driver cannot start.
int ChooseMidiDriver(const char* command);

// Adds the virtual devices of the environment when the virtual driver is in use.
void AddVirtualDevices();

// The output a run plays to, chosen before the engine opens.
struct OutputChoice {
  bool configured = false;  // the port map of the settings file, as engine open loads it
  bool synth = false;       // the built-in synthesizer
  unsigned id = 0;          // the device's number
  std::string name;
};
// want: a number or a name from `virivu devices`, or "" for the default: the ports the
// settings configure, else the first real port, else the built-in synthesizer. kExitOk or
// kExitDevice after the message.
int ChooseOutput(const char* command, const std::string& want, OutputChoice* out);
// After the engine opened: makes the chosen device port 0 (every port plays on it), or keeps
// the configured port map. kExitOk or kExitDevice.
int SetUpOutputPorts(const char* command, const OutputChoice& choice);
// Ends every note and lets go of the sustain pedal on all channels of every MIDI port.
void AllNotesOff();

// The input a run takes, after the engine opened: want as for outputs (a number, a device's
// full name, or a JACK client's name meaning its first port), "" for the inputs the settings
// configure, else the first input. Opens it. purpose ends the message when there is none
// ("to record from"). kExitOk or kExitDevice.
int OpenInput(const char* command, const std::string& want, std::string* name,
              const char* purpose = "to record from");

// The clock of a run: real time, or the virtual clock of VIRIVU_VIRTUAL_CLOCK.
class RunClock {
 public:
  // Chooses the clock; call before the engine opens.
  RunClock();
  bool Virtual() const { return m_bVirtual; }
  // Milliseconds since Begin.
  double ElapsedMs() const;
  // Marks the start of the transport's run (the time input script and log times count from).
  void Begin();
  // Lets some time pass: 1 ms of virtual time; in real time up to maxMs of sleep, less when
  // scripted input or deadlineMs (since Begin; 0 for none) comes sooner or the engine wakes the
  // application (WakeApp: work for the transport's idle processing). Feeds the input script
  // meanwhile.
  void Step(double maxMs = kShortStepMs, double deadlineMs = 0);
  // The real-time step of a loop that watches for the transport's end, redraws the status line
  // (at its pace) and otherwise waits for the engine's wake: at most 20 wake-ups a second
  // besides those; and the step of a loop whose transport has idle processing the engine does
  // not wake it for (audio, machine control, the metronome, a master).
  static constexpr double kWatchStepMs = 50;
  static constexpr double kShortStepMs = 2;
  // Plays the scripted input that is due (Step does it too; also while the transport counts in).
  void Feed();
  // Loads VIRIVU_VIRTUAL_INPUT for the given virtual input; false with the reason.
  bool LoadInputScript(unsigned inputId, std::string* why);
  // Writes VIRIVU_VIRTUAL_LOG when asked for; false with the reason.
  bool WriteVirtualLog(std::string* why) const;

 private:
  struct Scripted {
    double ms;
    DWORD msg;
    std::vector<BYTE> sysx;  // system exclusive in place of msg
  };
  bool m_bVirtual = false;
  QWORD m_startUs = 0;
  std::vector<Scripted> m_script;
  std::size_t m_next = 0;
  unsigned m_inputId = 0;
};

}  // namespace cli
