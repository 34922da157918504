// virivu sysex: a song's system-exclusive banks listed, sent, received, shown and edited as
// hexadecimal text.
//
// A dump file (.syx: the raw bytes, F0 ... F7, several messages allowed) stands for a song with
// one bank, number 1, wherever a command reads banks.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "engine/seq_open.h"
#include "files/seq_file.h"
#include "json.h"
#include "model/seq.h"
#include "model/sysx_bank.h"
#include "platform/system/midi_synth.h"
#include "playback.h"
#include "ports/midi_in_dev.h"
#include "ports/out_ports.h"
#include "ports/sysx_send.h"
#include "routing.h"
#include "song.h"

namespace cli {
namespace {

constexpr const char* kCmd = "sysex";
// ReceiveInto passes both figures to ReceiveSysxBank, which comes to 16 x 4096 = 65536 bytes of
// receive buffer.
constexpr int kReceiveBuffers = 16;
constexpr unsigned kReceiveBufferSize = 4096;

// Writes two upper-case digits a byte with one blank between bytes. With perLine above 0 every
// line starts with indent, and a line feed takes the place of the blank: for 17 bytes at 16 a line
// the break comes at i = 16. With perLine 0 it is all one line and indent is not used. No line
// feed follows the last byte, and n = 0 gives an empty string.
std::string Hex(const BYTE* data, DWORD n, int perLine, const char* indent) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (DWORD i = 0; i < n; ++i) {
    if (perLine > 0 && i % perLine == 0) {
      if (i) s.push_back('\n');
      s += indent;
    } else if (i) {
      s.push_back(' ');
    }
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

// Appends to *data without clearing it, so callers pass an empty vector. "-" reads standard input,
// which is left open. After a read error the result is false, though *data may already hold the
// bytes read before it.
bool ReadWhole(const std::string& path, std::vector<unsigned char>* data) {
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and it has to be asked before fclose.
  bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// Decides whether banks can be written back: ReceiveInto with --into and Text with --from-text
// refuse a loaded song of any other type.
bool IsNative(int type) {
  return type == CSeqFile::TypeNative || type == CSeqFile::TypeNativePrevious;
}

// A song, or a dump as a song of one bank. kExitOk or the status after the message.
int LoadBanks(const std::string& path, Song* song, bool* dump) {
  *dump = false;
  // The first byte decides between dump and song. Standard input is left out because a byte taken
  // here would be missing from the later read, so "-" is handed to Song::Load as a song. A file
  // that cannot be opened, or an empty one (fgetc gives EOF, not F0), also leaves *dump false, and
  // Song::Load then reports on it.
  if (path != "-") {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
      int c = std::fgetc(f);
      std::fclose(f);
      *dump = c == 0xF0;
    }
  }
  if (!*dump) return song->Load(kCmd, path);
  std::vector<unsigned char> data;
  if (!ReadWhole(path, &data))
    return Fail(kExitFile, kCmd, "%s: cannot read (%s)", path.c_str(), ErrnoText().c_str());
  // Only the two ends are tested, F0 above and F7 here. Several messages in a row, such as F0 ..
  // F7 F0 .. F7, therefore pass and land together in the one bank.
  if (data.back() != 0xF7)
    return Fail(kExitFile, kCmd, "%s: not a system-exclusive dump (it must end with F7)",
                path.c_str());
  // The empty song has to exist first, because the bank is created inside the sequence that
  // song->Get() returns.
  if (int rc = song->CreateEmpty(kCmd)) return rc;
  CSysxBank* bank = CSysxBank::Create(song->Get(), 1);
  if (!bank || !bank->AppendData(data.data(), data.size()))
    return Fail(kExitFile, kCmd, "out of memory");
  return kExitOk;
}

// Returns null when the song has no bank of that number; Text and ReceiveInto take this as the
// sign to create one. The cast loses nothing for numbers from ReadBankNumber, which stop at 32767.
CSysxBank* FindBank(CSeq& seq, long number) {
  CSysxBank* bank = nullptr;
  return seq.GetSysxBanks().Lookup(static_cast<int>(number), &bank) ? bank : nullptr;
}

// Callers test for --bank first, as what its absence means differs: every bank for send, the first
// free number for receive, an error for text. *number is to be used only after kExitOk.
int ReadBankNumber(const Args& args, long* number) {
  if (!ParseInt(args.Value("--bank"), 0, 32767, number))
    return UsageError(kCmd, "--bank: '%s' is not a bank number (0 to 32767)",
                      args.Value("--bank").c_str());
  return kExitOk;
}

// ---- list ---------------------------------------------------------------------------------------

int List(const Args& args, const std::string& path) {
  // The session is declared before the song, so on each return the song is destroyed first, while
  // the engine is still open. Text and Send keep the same order.
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  Song song;
  bool dump;
  if (int rc = LoadBanks(path, &song, &dump)) return rc;
  CIntToSysxBankPtrDict& banks = song->GetSysxBanks();
  if (args.Has("--json")) {
    JsonWriter w;
    w.BeginObject();
    w.Member("file", path);
    w.Key("banks");
    w.BeginArray();
    for (long i = 0; i < banks.GetCount(); ++i) {
      const CSysxBank* b = banks.GetAt(i);
      w.BeginObject();
      w.Member("number", b->GetNumber());
      w.Member("name", Utf8(b->GetName()));
      w.Member("port", b->GetPort());
      w.MemberBool("autoSend", b->GetAutoSend() != 0);
      w.Member("length", static_cast<long long>(b->GetLength()));
      // perLine 0 keeps the bytes on one line, so the JSON string holds no line feeds.
      w.Member("bytes", Hex(b->GetData(), b->GetLength(), 0, ""));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    std::printf("%s\n", w.Text().c_str());
  } else {
    if (banks.GetCount() == 0) std::printf("no system-exclusive banks\n");
    for (long i = 0; i < banks.GetCount(); ++i) {
      const CSysxBank* b = banks.GetAt(i);
      std::printf("bank %d \"%s\": %lu byte%s, port %d, auto-send %s\n", b->GetNumber(),
                  Utf8(b->GetName()).c_str(), static_cast<unsigned long>(b->GetLength()),
                  b->GetLength() == 1 ? "" : "s", b->GetPort(), b->GetAutoSend() ? "on" : "off");
      // An empty bank gets its heading line only; without the test an empty line would follow it.
      if (b->GetLength()) std::printf("%s\n", Hex(b->GetData(), b->GetLength(), 16, "  ").c_str());
    }
  }
  // printf may only have filled the buffer, so a full disk or a closed pipe can first show at this
  // flush. Checking it turns lost output into an exit status.
  if (std::fflush(stdout) != 0)
    return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
  return kExitOk;
}

// ---- send ---------------------------------------------------------------------------------------

class SendProgress : public ISysxSend {
 public:
  // Keeps references, so the bank and the status line must outlive this object. SendBanks makes a
  // new one for each bank, which starts the byte count at 0 again.
  SendProgress(const CSysxBank& bank, StatusLine& status) : m_bank(bank), m_status(status) {}
  // Called back while CSysxBank::Send runs. The return value steers the send: nonzero goes on, 0
  // after an interrupt asks it to stop, which SendBanks then sees as SendCancelled.
  int OnSysxSendProgress(DWORD bytesSent) override {
    m_sent = bytesSent;
    m_status.Show("sending bank " + std::to_string(m_bank.GetNumber()) + ": " +
                      std::to_string(bytesSent) + " of " + std::to_string(m_bank.GetLength()) +
                      " bytes",
                  bytesSent == m_bank.GetLength());
    return !Interrupted();
  }
  // Still readable after Send has returned, so that SendBanks can say how far a cancelled or
  // refused bank got.
  DWORD Sent() const { return m_sent; }

 private:
  const CSysxBank& m_bank;
  StatusLine& m_status;
  // The count from the latest progress call; it stays 0 when the send fails before the first one.
  DWORD m_sent = 0;
};

// Sends either the one bank named by --bank or all banks in the order of the song's dictionary,
// and stops at the first that fails. The choice is complete before the clock begins, so an unknown
// number or a song without banks returns before anything is sent or logged.
int SendBanks(const Args& args, CSeq& seq, const OutputChoice& output, RunClock& clock) {
  std::vector<CSysxBank*> banks;
  if (args.Has("--bank")) {
    long number;
    if (int rc = ReadBankNumber(args, &number)) return rc;
    CSysxBank* b = FindBank(seq, number);
    if (!b) return Fail(kExitFile, kCmd, "%s: no bank %ld", args.Positional()[1].c_str(), number);
    banks.push_back(b);
  } else {
    for (long i = 0; i < seq.GetSysxBanks().GetCount(); ++i)
      banks.push_back(seq.GetSysxBanks().GetAt(i));
    if (banks.empty())
      return Fail(kExitFile, kCmd, "%s: holds no system-exclusive banks",
                  args.Positional()[1].c_str());
  }
  clock.Begin();
  StatusLine status;
  int rc = kExitOk;
  for (CSysxBank* b : banks) {
    // With --out every port plays on that device; a bank without a port goes there too.
    if (!output.configured && b->GetPort() < 0) b->SetPort(0);
    SendProgress progress(*b, status);
    CSysxBank::SENDRESULT r = b->Send(&progress);
    // The status line is finished before either the result or an error message is printed.
    status.Done();
    // A bank still without a port (negative) is looked up as port 0, to match where it plays.
    // GetName may give null, which is printed as "?".
    const char* name = CTheOutPorts::GetName(b->GetPort() < 0 ? 0 : b->GetPort());
    if (r == CSysxBank::SendOk) {
      std::printf("bank %d: %lu bytes sent to %s\n", b->GetNumber(),
                  static_cast<unsigned long>(b->GetLength()), name ? name : "?");
      continue;
    }
    // Cancelled and refused sends report the bytes that did go out, since the receiving device may
    // hold part of the dump. The remaining case is a port without an output device.
    if (r == CSysxBank::SendCancelled)
      rc = Fail(kExitDevice, kCmd, "interrupted: %lu of %lu bytes of bank %d were sent",
                static_cast<unsigned long>(progress.Sent()),
                static_cast<unsigned long>(b->GetLength()), b->GetNumber());
    else if (r == CSysxBank::SendRefused)
      rc = Fail(kExitDevice, kCmd, "bank %d: the output refused a packet after %lu bytes",
                b->GetNumber(), static_cast<unsigned long>(progress.Sent()));
    else
      rc = Fail(kExitDevice, kCmd, "bank %d: its port %d has no output device", b->GetNumber(),
                b->GetPort());
    // Leaves the loop but not the function: later banks are not sent, yet the log below is still
    // written.
    break;
  }
  // The log is written after a failed or interrupted send too. If writing it fails, that error's
  // status is returned in place of rc.
  std::string why;
  if (!clock.WriteVirtualLog(&why)) return Fail(kExitFile, kCmd, "%s", why.c_str());
  return rc;
}

int Send(const Args& args) {
  if (args.Positional().size() != 2) return UsageError(kCmd, "send needs FILE or DUMP.syx");
  RunClock clock;
  OutputChoice output;
  // Runs before the engine is opened, because the session below is opened with kPreparedDevices
  // and relies on this step.
  if (int rc = PrepareRealTimeOutput(kCmd, args, &output)) return rc;
  // rc lives outside the block so that the result survives it. The block ends the song and the
  // engine session before the synth is detached below; detaching inside it would come while the
  // session is still open.
  int rc;
  {
    EngineSession engine;
    if ((rc = engine.Open(kCmd, EngineSession::kPreparedDevices)) == kExitOk) {
      Song song;
      bool dump;
      if ((rc = LoadBanks(args.Positional()[1], &song, &dump)) == kExitOk &&
          (rc = SetUpOutputPorts(kCmd, output)) == kExitOk) {
        // Interrupts are caught only once loading and port set-up are done, shortly before
        // SendProgress starts to poll Interrupted().
        CatchInterrupts();
        rc = SendBanks(args, *song, output, clock);
      }
    }
  }
  if (output.synth) sysmidi::synth::Detach();
  return rc;
}

// ---- receive ------------------------------------------------------------------------------------

struct ReceiveState {
  // The context OnReceiveProgress gets through its void pointer. Both pointers refer to objects of
  // ReceiveInto and its caller, which live until ReceiveSysxBank has returned.
  RunClock* clock;
  StatusLine* status;
  std::string device;
  // Time limit for the receive; 0 means none, and then only an interrupt makes the callback end
  // it.
  double seconds;
};

// Polled by ReceiveSysxBank; 1 goes on waiting, 0 ends the receive. With --seconds 5 it returns 0
// from the first call at which ElapsedMs() has reached 5000. The clock is stepped only when the
// receive goes on.
int OnReceiveProgress(void* context, int*, unsigned long bytes, unsigned long) {
  auto* s = static_cast<ReceiveState*>(context);
  s->status->Show("receiving from " + s->device + ": " + std::to_string(bytes) + " bytes");
  if (Interrupted() || (s->seconds > 0 && s->clock->ElapsedMs() >= s->seconds * 1000.0)) return 0;
  s->clock->Step();
  return 1;
}

// Takes the dump into a bank in memory and writes the target only after a good receive. For
// OUT.syx the bank sits in an empty song that is thrown away; for --into it is part of the song
// that gets saved.
int ReceiveInto(const Args& args, RunClock& clock, const std::string& inputName,
                CMidiInDev* device) {
  const bool intoSong = args.Has("--into");
  const std::string target = intoSong ? args.Value("--into") : args.Positional()[1];
  Song song;
  long number = 1;
  struct stat st;
  // The song is read from and saved under the same name, which "-" cannot serve.
  if (intoSong && target == "-") return UsageError(kCmd, "--into needs a song file");
  // An existing file is loaded, and one that stat cannot find means a new song. The type is
  // checked now, before the wait for input, so that nobody sends a dump that could not be saved.
  if (intoSong && ::stat(target.c_str(), &st) == 0) {
    if (int rc = song.Load(kCmd, target)) return rc;
    if (!IsNative(song.LoadedType()))
      return Fail(
          kExitFile, kCmd,
          "%s: a Standard MIDI File keeps no banks of its own; convert it to a native song first",
          target.c_str());
  } else if (int rc = song.CreateEmpty(kCmd)) {
    return rc;
  }
  CSeq& seq = *song;
  // Without --bank the search starts at 1 and takes the first gap: a song with banks 1, 2 and 4
  // gets the dump as bank 3. For OUT.syx the song is empty, so the number is 1.
  if (args.Has("--bank")) {
    if (int rc = ReadBankNumber(args, &number)) return rc;
  } else {
    while (FindBank(seq, number)) ++number;
  }
  CSysxBank* bank = FindBank(seq, number);
  bool created = !bank;
  // Only a new bank is named; one that exists keeps its name, even when --name is given.
  if (created) {
    bank = CSysxBank::Create(&seq, static_cast<int>(number));
    if (!bank) return Fail(kExitFile, kCmd, "out of memory");
    bank->SetName(args.Has("--name") ? Ansi(args.Value("--name")).c_str() : "Received dump");
  }
  // An existing bank is appended to, so the length from before is needed to count what is new: 100
  // bytes before and 140 after means 40 received.
  DWORD before = bank->GetLength();
  StatusLine status;
  ReceiveState state{&clock, &status, inputName, 0};
  if (args.Has("--seconds")) {
    long s;
    if (!ParseInt(args.Value("--seconds"), 1, 24L * 3600, &s))
      return UsageError(kCmd, "--seconds: '%s' is not a number of seconds (1 to 86400)",
                        args.Value("--seconds").c_str());
    state.seconds = static_cast<double>(s);
  }
  // Without a limit only an interrupt would end the receive, so a run on the virtual clock has to
  // bring its own end.
  if (clock.Virtual() && state.seconds <= 0)
    return UsageError(kCmd, "on the virtual clock --seconds is needed");
  clock.Begin();
  int r = ReceiveSysxBank(*bank, device, OnReceiveProgress, &state, nullptr, 0, kReceiveBuffers,
                          kReceiveBufferSize);
  status.Show(
      "receiving from " + inputName + ": " + std::to_string(bank->GetLength() - before) + " bytes",
      true);
  status.Done();
  // Every result but SysxReceiveOk returns here, ahead of the save, so the target file stays as it
  // was.
  switch (r) {
    case SysxReceiveOk: break;
    case SysxReceiveNothing:
      return Fail(kExitDevice, kCmd, "nothing came in from %s", inputName.c_str());
    case SysxReceiveNotSysx:
      return Fail(kExitDevice, kCmd,
                  "what came in from %s is not system exclusive from F0 to F7; nothing was kept",
                  inputName.c_str());
    default:
      return Fail(kExitDevice, kCmd, "%s: no receive buffer could be given to the input",
                  inputName.c_str());
  }
  const DWORD got = bank->GetLength() - before;
  // A loaded song is saved in the native type it came in, the previous one included; a new song
  // gets TypeNative.
  if (intoSong) {
    if (int rc = SaveSong(kCmd, seq, target,
                          IsNative(song.LoadedType()) ? song.LoadedType() : CSeqFile::TypeNative))
      return rc;
  } else {
    Output out;
    std::FILE* f = out.Open(target) ? out.Stream() : nullptr;
    if (!f) return Fail(kExitFile, kCmd, "%s: %s", OutputName(target).c_str(), out.Error().c_str());
    if (std::fwrite(bank->GetData(), 1, bank->GetLength(), f) != bank->GetLength())
      return Fail(kExitFile, kCmd, "%s: cannot write (%s)", OutputName(target).c_str(),
                  ErrnoText().c_str());
    // A failed write returns before this point, so an incomplete dump is never committed.
    if (!out.Commit())
      return Fail(kExitFile, kCmd, "%s: %s", OutputName(target).c_str(), out.Error().c_str());
    // On standard output the dump is the output itself; the summary line below would end up among
    // its bytes.
    if (out.IsStdout()) return kExitOk;
  }
  std::printf("%s: %lu bytes from %s in bank %ld%s\n", target.c_str(),
              static_cast<unsigned long>(got), inputName.c_str(), number,
              created ? "" : " (appended)");
  return kExitOk;
}

int Receive(const Args& args) {
  bool intoSong = args.Has("--into");
  // The action word counts as a positional argument: "receive OUT.syx" has two, "receive --into
  // SONG" has one. Giving both targets is an error.
  if (intoSong ? args.Positional().size() != 1 : args.Positional().size() != 2)
    return UsageError(kCmd, "receive needs OUT.syx or --into SONG");
  RunClock clock;
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kRealDevices)) return rc;
  std::string inputName;
  if (int rc = OpenInput(kCmd, args.Value("--in"), &inputName)) return rc;
  // OpenInput reports only a name, so the device is looked up again among the open inputs. If
  // several open inputs share that name, the last one is taken.
  CMidiInDev* device = nullptr;
  CMidiInDevPtrList* ins = SeqGetTheMidiInDevices();
  for (long i = 0; ins && i < ins->GetCount(); ++i)
    if (ins->GetAt(i)->IsOpen() && inputName == ins->GetAt(i)->m_szName) device = ins->GetAt(i);
  std::string why;
  // The script is loaded for the id of the chosen input, which is why it has to wait until the
  // device is found.
  if (!clock.LoadInputScript(device ? device->m_uId : 0, &why))
    return Fail(kExitFile, kCmd, "%s", why.c_str());
  CatchInterrupts();
  return ReceiveInto(args, clock, inputName, device);
}

// ---- text ---------------------------------------------------------------------------------------

int Text(const Args& args) {
  if (args.Positional().size() != 2) return UsageError(kCmd, "text needs FILE");
  if (!args.Has("--bank")) return UsageError(kCmd, "text needs --bank N");
  long number;
  if (int rc = ReadBankNumber(args, &number)) return rc;
  const std::string& path = args.Positional()[1];
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  Song song;
  bool dump;
  if (int rc = LoadBanks(path, &song, &dump)) return rc;
  CSysxBank* bank = FindBank(*song, number);
  if (!args.Has("--from-text")) {
    if (!bank) return Fail(kExitFile, kCmd, "%s: no bank %ld", path.c_str(), number);
    // The buffer is sized by GetTextLength for 16 bytes a line, the same width the conversion
    // uses; the two must agree. The resize then cuts the string at its terminator, so no zero
    // bytes are printed.
    std::string text(bank->GetTextLength(16), '\0');
    bank->ConvertDataToText(text.data(), 16);
    text.resize(std::strlen(text.c_str()));
    // Lines end in a line feed here; the parser reads either.
    std::string out;
    for (char c : text)
      if (c != '\r') out.push_back(c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Trailing blanks are gone by now, so the text ends in exactly the line feed it had or the one
    // added here. An empty bank prints nothing.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    std::string lines;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // No blank before a line end.
      if (out[i] == ' ' && i + 1 < out.size() && out[i + 1] == '\n') continue;
      lines.push_back(out[i]);
    }
    if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size() ||
        std::fflush(stdout) != 0)
      return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
    return kExitOk;
  }
  const std::string& textPath = args.Value("--from-text");
  // Changes are saved back to the path that was read, and standard input has none. Whether the
  // file is a dump or of a native type is known only after LoadBanks, hence these checks come this
  // late.
  if (path == "-")
    return UsageError(kCmd, "--from-text needs a song file to change, not standard input");
  if (dump)
    return Fail(kExitFile, kCmd, "%s: a dump holds no banks to change; give a song", path.c_str());
  if (!IsNative(song.LoadedType()))
    return Fail(
        kExitFile, kCmd,
        "%s: a Standard MIDI File keeps no banks of its own; convert it to a native song first",
        path.c_str());
  std::vector<unsigned char> raw;
  if (!ReadWhole(textPath, &raw))
    return Fail(kExitFile, kCmd, "%s: cannot read (%s)", textPath.c_str(), ErrnoText().c_str());
  std::string text(raw.begin(), raw.end());
  // A zero byte would end the text early: it is a character the parser does not take.
  std::size_t zero = text.find('\0');
  unsigned long offset = 0;
  // The edit happens on the song in memory. A missing bank is created first, as SetDataFromText
  // needs one to fill, and is destroyed again if the text is refused.
  CSysxBank* edited = bank ? bank : CSysxBank::Create(song.Get(), static_cast<int>(number));
  if (!edited) return Fail(kExitFile, kCmd, "out of memory");
  CSysxBank::TEXTRESULT r = zero != std::string::npos
                                ? CSysxBank::TextBadChar
                                : edited->SetDataFromText(text.c_str(), &offset);
  if (zero != std::string::npos) offset = zero;
  // Each failure returns before SaveSong, so the messages can say that the song file was not
  // changed.
  if (r != CSysxBank::TextOk) {
    if (!bank) CSysxBank::Destroy(edited);
    if (r == CSysxBank::TextBadChar) {
      // Turns the offset into a line and column, both from 1. In "F0\n7G" the G is at offset 4:
      // one line feed lies before it, so the line is 2; that line feed is at 2, so the column is 4
      // - 3 + 1 = 2.
      long line = 1 + std::count(text.begin(), text.begin() + offset, '\n');
      std::size_t lineStart = text.rfind('\n', offset ? offset - 1 : 0);
      long column =
          static_cast<long>(offset -
                            (lineStart == std::string::npos || offset == 0 ? 0 : lineStart + 1)) +
          1;
      if (offset > 0 && text[offset - 1] == '\n') column = 1;
      // An offset at the very end of the text is allowed: std::string gives a zero character
      // there, which is printed as \? like other unprintable ones.
      unsigned char c = static_cast<unsigned char>(text[offset]);
      return Fail(kExitFile, kCmd,
                  "%s:%ld:%ld: '%s' is not a hexadecimal digit; %s was not changed",
                  textPath.c_str(), line, column,
                  c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)).c_str() : "\\?",
                  path.c_str());
    }
    const char* why = r == CSysxBank::TextNoF0   ? "the bytes do not begin with F0"
                      : r == CSysxBank::TextNoF7 ? "the bytes do not end with F7"
                                                 : "out of memory";
    return Fail(kExitFile, kCmd, "%s: %s; %s was not changed", textPath.c_str(), why, path.c_str());
  }
  if (int rc = SaveSong(kCmd, *song, path, song.LoadedType())) return rc;
  std::printf("%s: bank %ld holds %lu bytes\n", path.c_str(), number,
              static_cast<unsigned long>(edited->GetLength()));
  return kExitOk;
}

// One or two positional arguments are accepted, the action and a file; each action then checks the
// exact count itself, because receive with --into takes no file.
int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kSysexCommand, argc, argv,
                          {{"--json", 0},
                           {"--bank", 1},
                           {"--out", 1},
                           {"--in", 1},
                           {"--seconds", 1},
                           {"--into", 1},
                           {"--name", 1},
                           {"--from-text", 1}},
                          1, 2))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kSysexCommand);
  const std::string& action = args.Positional()[0];
  if (action == "list") {
    if (args.Positional().size() != 2) return UsageError(kCmd, "list needs FILE");
    return List(args, args.Positional()[1]);
  }
  if (action == "send") return Send(args);
  if (action == "receive") return Receive(args);
  if (action == "text") return Text(args);
  return UsageError(kCmd, "unknown action '%s' (list, send, receive, text)", action.c_str());
}

}  // namespace

// A const object at namespace scope is normally private to its source file. The extern declaration
// in commands.h, included above, makes this one visible to the table in commands.cpp.
const Command kSysexCommand = {
    "sysex", "list, send, receive and edit a song's system-exclusive banks",
    "usage: virivu sysex list FILE [--json]\n"
    "       virivu sysex send FILE|DUMP.syx [--bank N] [--out DEVICE]\n"
    "       virivu sysex receive OUT.syx|--into SONG [--bank N] [--name NAME] [--in DEVICE]\n"
    "                            [--seconds S]\n"
    "       virivu sysex text FILE --bank N [--from-text TEXT.txt]\n"
    "\n"
    "System-exclusive banks are numbered blocks of raw bytes a song keeps (patch dumps, set-up\n"
    "messages); Sysx events send them while the song plays. A dump file (.syx, the bytes F0 ...\n"
    "F7, several messages allowed) counts as a song with one bank, number 1.\n"
    "\n"
    "  list FILE          each bank: number, name, port, auto-send (sent when playback starts),\n"
    "                     length and its bytes in hexadecimal; --json: one object with file and\n"
    "                     banks (number, name, port, autoSend, length, bytes)\n"
    "  send FILE          sends bank N (default every bank in number order) on its port, in\n"
    "                     packets paced as the settings say (SysxSendPacketSize, default 1024\n"
    "                     bytes; SysxSendDelayMsecs, default 60 ms between packets;\n"
    "                     SysxDelayAfterF7), with the bytes sent shown on a terminal. --out\n"
    "                     DEVICE: every port goes to that output (see virivu devices); default:\n"
    "                     the ports the settings configure, else the first output. Ctrl-C stops\n"
    "                     between packets.\n"
    "  receive OUT.syx    takes a dump from the MIDI input (--in, as for record) until Ctrl-C or\n"
    "                     --seconds S, the bytes so far shown on a terminal, and writes it to\n"
    "                     OUT.syx (- for standard output). With --into SONG the dump becomes\n"
    "                     bank N of the native song SONG (default the first free number; an\n"
    "                     existing bank gets the dump appended; a new song when SONG does not\n"
    "                     exist), named NAME (default \"Received dump\"), and SONG is saved.\n"
    "                     Only what begins with F0 and ends with F7 is kept.\n"
    "  text FILE          bank N as hexadecimal text, 16 bytes a line. With --from-text\n"
    "                     TEXT.txt the bank (made when missing) takes the bytes of the text\n"
    "                     instead (hexadecimal digits, one or two a byte, white space between;\n"
    "                     F0 first, F7 last) and the native song FILE is saved; a text with\n"
    "                     anything else changes nothing and names the line and column.\n"
    "\n"
    "Files are replaced only when all is written. Exit status 2 when a file cannot be read or\n"
    "written or a bank is missing, 3 when a device cannot be opened, refuses the bytes, or\n"
    "nothing usable came in. VIRIVU_MIDI and the VIRIVU_VIRTUAL_* settings of virivu play --help\n"
    "apply; VIRIVU_VIRTUAL_INPUT takes lines \"MS 0xF0 ... 0xF7\" of system exclusive.\n",
    Run};

}  // namespace cli
