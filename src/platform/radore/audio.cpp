// Opening and closing the audio engine, its configuration and its last status.
#include "platform/radore/audio.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/radore/aud_channels.h"
#include "platform/radore/aud_device.h"
#include "platform/radore/internal.h"
#include "platform/system/interrupt_mask.h"

namespace {

// Belongs with g_detail: the two are written together and read together under the interrupt mask,
// so that a detail is not paired with another failure's status.
std::atomic<int> g_lastStatus{AUD_OK};
char g_detail[256];
// -1 simulates nothing. AUD_OK and AUD_S_NOHARDWARE let AudOpen go on and only settle its hardware
// answer; other values make it fail.
std::atomic<int> g_simulated{-1};

std::atomic<int> g_bUseDevice{0};
int g_bOpen = 0;
int g_bHardware = 0;
AUDSTATUS g_openStatus = AUD_OK;
DWORD g_rate = radore::kDefaultRate;

// Holds the text itself, because the buffer a line is read into is overwritten by the next line.
struct ChannelLine {
  char description[AUD_MAX_DESCRIPTION + 1];
  CAudChannels::BUS bus;
};

// A configuration as read from its file, applied only once all of it is good.
struct Config {
  DWORD rate = radore::kDefaultRate;
  int hardware = 0;
  ChannelLine inputs[AUD_MAX_CHANNELS];
  int nInputs = 0;
  ChannelLine outputs[AUD_MAX_CHANNELS];
  int nOutputs = 0;
  struct Source {
    int input;
    char path[512];
  } sources[AUD_MAX_CHANNELS];
  int nSources = 0;
};

// Works in place: the result points into the caller's buffer, whose trailing spaces are cut off by
// a new terminator.
char* Trim(char* s) {
  while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
  char* e = s + std::strlen(s);
  while (e > s && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  *e = 0;
  return s;
}

// Splits "WORD rest" into its first word and the trimmed rest.
char* SplitWord(char* s) {
  while (*s && !std::isspace(static_cast<unsigned char>(*s))) ++s;
  // With a single word the result is the terminator itself, an empty string, so that callers can
  // test *rest without a null check.
  if (!*s) return s;
  *s = 0;
  return Trim(s + 1);
}

int ParseBus(const char* word, CAudChannels::BUS* bus) {
  // The index found is cast to BUS, so this order has to match the enumerators' values.
  static const char* const names[] = {"mono", "left", "right", "stereo"};
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(word, names[i]) == 0) {
      *bus = static_cast<CAudChannels::BUS>(i);
      return 1;
    }
  }
  return 0;
}

// Takes a whole decimal number or nothing: "12" passes, while "12x" leaves end at the x and fails.
// The empty string needs its own test, since strtol would stop right at its terminator and look
// successful.
int ParseLong(const char* s, long* v) {
  if (!*s) return 0;
  char* end;
  // strtol reports an overflow through errno but does not clear it on success, so an old value
  // would reject a good number.
  errno = 0;
  long r = std::strtol(s, &end, 10);
  if (*end || errno) return 0;
  *v = r;
  return 1;
}

// Records the failure and also returns its status, so that the parser can end its loop with one
// assignment.
AUDSTATUS BadLine(int line, const char* why) {
  char detail[96];
  std::snprintf(detail, sizeof detail, "configuration line %d: %s", line, why);
  radore::Fail(AUD_E_CONFIG, detail);
  return AUD_E_CONFIG;
}

AUDSTATUS ReadConfig(const char* path, Config* cfg) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) {
    char detail[256];
    std::snprintf(detail, sizeof detail, "cannot open the configuration file: %s", path);
    radore::Fail(AUD_E_NOCONFIG, detail);
    return AUD_E_NOCONFIG;
  }
  // Room for 512 characters, the newline and the terminator. A longer line comes back without its
  // newline and is refused, as its remainder would otherwise be parsed as a line of its own.
  char buf[514];
  int line = 0;
  AUDSTATUS status = AUD_OK;
  while (status == AUD_OK && std::fgets(buf, sizeof buf, f)) {
    ++line;
    size_t len = std::strlen(buf);
    if (len == sizeof buf - 1 && buf[len - 1] != '\n' && !std::feof(f)) {
      status = BadLine(line, "line too long");
      break;
    }
    char* s = Trim(buf);
    if (!*s || *s == '#') continue;
    char* eq = std::strchr(s, '=');
    if (!eq) {
      status = BadLine(line, "no '='");
      break;
    }
    *eq = 0;
    char* key = Trim(s);
    char* value = Trim(eq + 1);
    long n;
    if (std::strcmp(key, "rate") == 0) {
      if (!ParseLong(value, &n)) {
        status = BadLine(line, "rate is not a number");
      } else if (n < static_cast<long>(radore::kMinRate) ||
                 n > static_cast<long>(radore::kMaxRate)) {
        radore::Fail(AUD_E_RATE, "sample rate not supported");
        status = AUD_E_RATE;
      } else {
        cfg->rate = static_cast<DWORD>(n);
      }
    } else if (std::strcmp(key, "hardware") == 0) {
      if (std::strcmp(value, "yes") == 0)
        cfg->hardware = 1;
      else if (std::strcmp(value, "no") == 0)
        cfg->hardware = 0;
      else
        status = BadLine(line, "hardware is neither yes nor no");
    } else if (std::strcmp(key, "input") == 0 || std::strcmp(key, "output") == 0) {
      bool in = key[0] == 'i';
      int& count = in ? cfg->nInputs : cfg->nOutputs;
      ChannelLine* list = in ? cfg->inputs : cfg->outputs;
      // Has to come before ParseBus: it cuts value after its first word. From "stereo Main Out",
      // value becomes "stereo" and rest "Main Out".
      char* rest = SplitWord(value);
      CAudChannels::BUS bus;
      if (!ParseBus(value, &bus)) {
        status = BadLine(line, "unknown bus");
      } else if (count >= AUD_MAX_CHANNELS) {
        status = BadLine(line, "too many channels");
      } else {
        std::snprintf(list[count].description, sizeof list[count].description, "%s", rest);
        list[count].bus = bus;
        ++count;
      }
    } else if (std::strcmp(key, "source") == 0) {
      char* rest = SplitWord(value);
      // Only the array bound is checked here, because the input lines may follow the source line
      // in the file.
      if (!ParseLong(value, &n) || n < 0 || n >= AUD_MAX_CHANNELS || !*rest) {
        status = BadLine(line, "source needs an input number and a path");
      } else if (cfg->nSources >= AUD_MAX_CHANNELS) {
        status = BadLine(line, "too many sources");
      } else {
        cfg->sources[cfg->nSources].input = static_cast<int>(n);
        std::snprintf(cfg->sources[cfg->nSources].path, sizeof cfg->sources[0].path, "%s", rest);
        ++cfg->nSources;
      }
    } else {
      status = BadLine(line, "unknown key");
    }
  }
  // fgets returns null at the end of the file and on a read error alike; without this test a
  // half-read configuration would pass as complete.
  if (status == AUD_OK && std::ferror(f)) {
    radore::Fail(AUD_E_NOCONFIG, "cannot read the configuration file");
    status = AUD_E_NOCONFIG;
  }
  std::fclose(f);
  if (status == AUD_OK) {
    for (int i = 0; i < cfg->nSources; ++i) {
      if (cfg->sources[i].input >= cfg->nInputs)
        return BadLine(0, "source for an input that does not exist");
    }
  }
  return status;
}

void DefaultConfig(Config* cfg) {
  cfg->rate = radore::kDefaultRate;
  cfg->hardware = 0;
  cfg->nInputs = 2;
  std::snprintf(cfg->inputs[0].description, sizeof cfg->inputs[0].description, "Input 1");
  cfg->inputs[0].bus = CAudChannels::BUS_LEFT;
  std::snprintf(cfg->inputs[1].description, sizeof cfg->inputs[1].description, "Input 2");
  cfg->inputs[1].bus = CAudChannels::BUS_RIGHT;
  cfg->nOutputs = 1;
  std::snprintf(cfg->outputs[0].description, sizeof cfg->outputs[0].description, "Output");
  cfg->outputs[0].bus = CAudChannels::BUS_STEREO;
}

}  // namespace

namespace radore {

// Returns 0 so that a function whose failure value is zero can record and return in one statement.
// The text is copied, cut to 255 characters, so the caller's buffer may go away afterwards.
int Fail(AUDSTATUS status, const char* detail) {
  // Under the mask: a failure may be recorded at interrupt time (PostedStart).
  CCritSection mask;
  std::snprintf(g_detail, sizeof g_detail, "%s", detail ? detail : "");
  g_lastStatus.store(status, std::memory_order_relaxed);
  return 0;
}

void Warn(AUDSTATUS status, const char* detail) { Fail(status, detail); }

DWORD EngineRate() { return g_rate; }

}  // namespace radore

AUDSTATUS AudGetLastError(CString* pDetail) {
  // A local copy lets the mask end before the caller's string is set.
  char detail[sizeof g_detail];
  AUDSTATUS status;
  {
    CCritSection mask;
    // Reading resets the status, so a failure is reported once; a second call gives AUD_OK and an
    // empty detail.
    status = static_cast<AUDSTATUS>(g_lastStatus.exchange(AUD_OK, std::memory_order_relaxed));
    std::memcpy(detail, g_detail, sizeof detail);
    g_detail[0] = 0;
  }
  if (pDetail) pDetail->SetText(status == AUD_OK ? "" : detail);
  return status;
}

// Read only by AudOpen, so a change while the engine is open waits for the next opening.
void AudUseDevice(int on) { g_bUseDevice.store(on ? 1 : 0); }

void AudSimulateOpenStatus(int status) { g_simulated.store(status < 0 ? -1 : status); }

// Reads the whole configuration first, then opens the device, sets up the channels and sources,
// and starts the device last, when there is something for it to play through. A device that cannot
// be opened, runs at a rate out of range or does not start leaves the engine open without it; a
// failure in the other steps fails the opening.
AUDSTATUS AudOpen(const char* path) {
  // A second call ignores its path and repeats the first one's result.
  if (g_bOpen) return g_openStatus;
  int simulated = g_simulated.load();
  if (simulated >= 0 && simulated != AUD_OK && simulated != AUD_S_NOHARDWARE) {
    radore::Fail(static_cast<AUDSTATUS>(simulated), "simulated open failure");
    return static_cast<AUDSTATUS>(simulated);
  }

  // Config is large; keep it off the stack of the caller.
  Config* cfg = SysNew<Config>();
  if (!cfg) {
    radore::Fail(AUD_E_NOMEM, "out of memory opening the audio engine");
    return AUD_E_NOMEM;
  }
  AUDSTATUS status = AUD_OK;
  if (!path || !*path)
    DefaultConfig(cfg);
  else
    status = ReadConfig(path, cfg);

  // The device, when there is one, decides the rate: its frames are the clock.
  int device = 0;
  // Any simulated status, AUD_OK included, keeps the real device out.
  if (status == AUD_OK && simulated < 0 && g_bUseDevice.load()) {
    DWORD rate = 0;
    device = CAudDevice::Open(&rate);
    if (device && rate >= radore::kMinRate && rate <= radore::kMaxRate)
      cfg->rate = rate;
    else if (device) {
      CAudDevice::Close();
      device = 0;
    }
  }
  if (status == AUD_OK) {
    // Set before the channels and the device are started, so that EngineRate already gives the new
    // rate. A failure from here on has to put both values back.
    g_rate = cfg->rate;
    g_bOpen = 1;
    CAudChannels::CHANNEL in[AUD_MAX_CHANNELS], out[AUD_MAX_CHANNELS];
    for (int i = 0; i < cfg->nInputs; ++i) in[i] = {cfg->inputs[i].description, cfg->inputs[i].bus};
    for (int i = 0; i < cfg->nOutputs; ++i)
      out[i] = {cfg->outputs[i].description, cfg->outputs[i].bus};
    if (!CAudChannels::Configure(in, cfg->nInputs, out, cfg->nOutputs)) {
      // Fetching the status clears it, so it is recorded again for AudOpen's own caller, here with
      // a new detail.
      status = AudGetLastError(nullptr);
      radore::Fail(status, "cannot set up the channels");
    }
    for (int i = 0; status == AUD_OK && i < cfg->nSources; ++i) {
      if (!CAudChannels::SetRecordSource(cfg->sources[i].input, cfg->sources[i].path)) {
        CString detail;
        status = AudGetLastError(&detail);
        radore::Fail(status, detail.GetText());
      }
    }
    if (status == AUD_OK && device && !CAudDevice::Start()) device = 0;
    if (status != AUD_OK) {
      CAudDevice::Close();
      device = 0;
      radore::ChannelsReset();
      g_bOpen = 0;
      g_rate = radore::kDefaultRate;
    }
  }
  if (status == AUD_OK) {
    // A simulated status decides alone. Otherwise a running device counts as hardware, and so does
    // "hardware = yes" in the configuration, even with no device.
    int hardware = simulated >= 0 ? simulated == AUD_OK : (device || cfg->hardware);
    g_bHardware = hardware;
    g_openStatus = hardware ? AUD_OK : AUD_S_NOHARDWARE;
    status = g_openStatus;
  }
  delete cfg;
  return status;
}

void AudClose() {
  if (!g_bOpen) return;
  // The device goes first, so that its calls no longer advance the transport while that is reset.
  // The transport comes before the channels, because stopping it may still capture from the inputs
  // and closes their takes.
  CAudDevice::Close();
  radore::TransportReset();
  radore::ArchiveReset();
  radore::ChannelsReset();
  g_bOpen = 0;
  g_bHardware = 0;
  g_rate = radore::kDefaultRate;
}

int AudIsOpen() { return g_bOpen; }

int AudIsHardwareInstalled() { return g_bOpen && g_bHardware; }
