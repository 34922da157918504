// virivu: the command-line front end of the engine.
#include <cstdio>
#include <cstring>

namespace {
void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: virivu [--help] [--version] COMMAND [ARGS]\n"
               "\n"
               "Commands come with the engine's subsystems; run 'virivu COMMAND --help' for one.\n");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    PrintUsage(stdout);
    return argc < 2 ? 1 : 0;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("virivu %s\n", VIRIVU_VERSION);
    return 0;
  }
  std::fprintf(stderr, "virivu: unknown command '%s' (try --help)\n", argv[1]);
  return 1;
}
