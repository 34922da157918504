// virivu: the command-line front end of the engine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "commands.h"

namespace {

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: virivu [--help] [--version] COMMAND [ARGS]\n"
               "\n"
               "commands:\n");
  for (const cli::Command& c : cli::Commands()) std::fprintf(to, "  %-12s %s\n", c.name, c.summary);
  std::fprintf(
      to,
      "\n"
      "`virivu COMMAND --help` describes a command. Exit status: 0 success, 1 wrong usage,\n"
      "2 a file that cannot be read or written, 3 a device that cannot be opened.\n");
}

// Standard output written in full: what is buffered flushed and the stream closed (a file system
// may report a failed write only at the close). False with errno set.
bool StdoutWritten() {
  errno = 0;
  bool failed = std::ferror(stdout) != 0;
  if (std::fclose(stdout) != 0 && errno != EBADF) failed = true;
  if (failed && errno == 0) errno = EIO;
  return !failed;
}

// A run that went well ends well only once its standard output is written.
int Finish(const char* command, int rc) {
  if (rc == cli::kExitOk && !StdoutWritten())
    return cli::Fail(cli::kExitFile, command, "cannot write to standard output (%s)",
                     std::strerror(errno));
  return rc;
}

int Run(const cli::Command& command, int argc, char** argv) {
  int rc;
  try {
    rc = command.run(argc, argv);
  } catch (const std::bad_alloc&) {
    return cli::Fail(cli::kExitFile, command.name, "out of memory");
  } catch (const std::length_error&) {
    return cli::Fail(cli::kExitFile, command.name, "out of memory");
  }
  return Finish(command.name, rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "virivu: no command given (see virivu --help)\n");
    return cli::kExitUsage;
  }
  const char* name = argv[1];
  if (!std::strcmp(name, "--help") || !std::strcmp(name, "-h")) {
    PrintUsage(stdout);
    return Finish(nullptr, cli::kExitOk);
  }
  if (!std::strcmp(name, "--version")) {
    std::printf("virivu %s\n", VIRIVU_VERSION);
    return Finish(nullptr, cli::kExitOk);
  }
  // Hidden: what apps/virivu/virivu.1 and virivu.bash are made of.
  if (!std::strcmp(name, "--man") || !std::strcmp(name, "--bash-completion")) {
    if (name[2] == 'm')
      cli::PrintManPage();
    else
      cli::PrintBashCompletion();
    return std::fflush(stdout) == 0 ? cli::kExitOk : cli::kExitFile;
  }
  if (!std::strcmp(name, "help")) {
    if (argc < 3) {
      PrintUsage(stdout);
      return Finish(nullptr, cli::kExitOk);
    }
    const cli::Command* c = cli::FindCommand(argv[2]);
    if (!c) return cli::UsageError(nullptr, "unknown command '%s'", argv[2]);
    return Finish(nullptr, cli::PrintHelp(*c));
  }
  const cli::Command* command = cli::FindCommand(name);
  if (!command) return cli::UsageError(nullptr, "unknown command '%s'", name);
  cli::InstallOutputSignalHandlers();
  return Run(*command, argc - 1, argv + 1);
}
