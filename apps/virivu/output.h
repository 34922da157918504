// Writing an output the user named (OUT, --midi-log, a library file), whatever it names.
//
// - A regular file, or a name that does not exist yet, is written under a temporary name beside
//   it (".NAME.XXXXXX.tmp"), flushed to the disk and renamed over it only by Commit, then the
//   folder is flushed: a failed or interrupted write leaves the old file as it was, and a power
//   cut leaves the old or the new file.
// - A symbolic link is followed: its target is replaced as above (the temporary file beside the
//   target), and the link stays a link.
// - Standard output ("-", or a path that leads to it such as /dev/stdout), character devices and
//   FIFOs are written directly, as the data come.
// - Folders, block devices and sockets are refused.
//
// Temporary files are removed when the object goes uncommitted, and also when SIGINT, SIGTERM,
// SIGHUP or SIGPIPE end the process (InstallOutputSignalHandlers). A temporary file left by a
// killed process is removed by a later write of the same name once it is a day old.
#pragma once
#include <cstdio>
#include <string>

namespace cli {

class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Decides how path ("-": standard output) is written and prepares it: the temporary file is
  // created (so that a long job learns at once that OUT cannot be written), a device or FIFO is
  // opened (a FIFO waits for its reader). False with the reason in Error().
  bool Open(const std::string& path);
  bool IsOpen() const { return m_kind != kNone; }
  // Written as the data come (standard output, a device, a FIFO), not through a temporary file.
  bool Direct() const { return m_kind == kDirect; }
  bool IsStdout() const { return m_stream == stdout && m_kind == kDirect; }
  // Whether Stream() can go back to rewrite what it wrote (a WAVE header's sizes): always for a
  // temporary file; for standard output only when it is a regular file not opened to append.
  bool Seekable() const;

  // The stream to write into: the temporary file, or the target itself. Null when it cannot be
  // opened (Error() says why).
  std::FILE* Stream();
  // For writers that want a file name of their own: the temporary file beside the target, or,
  // for a direct target, a spool file in the system's temporary folder whose content Commit
  // copies to the target. "" when it cannot be made (Error() says why).
  const std::string& FilePath();

  // Puts the data in place: flushes the stream, the data to the disk, renames the temporary
  // file over the target with the target's permissions and owner (or the usual ones for a new
  // file) and flushes the folder; for a direct target copies the spool and flushes. False with
  // the reason in Error(); the target is left as it was unless it is direct.
  bool Commit();
  // Removes the temporary file (also done by the destructor when not committed).
  void Discard();

  const std::string& Error() const { return m_error; }

 private:
  enum Kind { kNone, kReplace, kDirect };
  bool OpenDirect(const std::string& path, int fd);
  bool Fail(const std::string& why);

  Kind m_kind = kNone;
  std::string m_target;  // the file renamed over (kReplace)
  std::string m_temp;    // the temporary file beside it, or the spool of a direct target
  std::FILE* m_stream = nullptr;
  bool m_ownsStream = false;
  bool m_spoolUsed = false;
  std::string m_error;
};

// How messages name an output: "standard output" for "-", else the path.
std::string OutputName(const std::string& path);

// Installs the handlers that remove every temporary file of an Output before SIGINT, SIGTERM,
// SIGHUP or SIGPIPE end the process (a signal the process ignores stays ignored). A command may
// catch SIGINT and SIGTERM itself afterwards and end through its own cleanup.
void InstallOutputSignalHandlers();

// Removes the temporary files of every live Output (async-signal-safe).
void RemoveTemporaryOutputs();

}  // namespace cli
