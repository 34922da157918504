// The manual page and the bash completion, made from the command table and the help texts, so
// that they say what `virivu COMMAND --help` says. The checked-in apps/virivu/virivu.1 and
// apps/virivu/virivu.bash are this output; a test keeps them current.
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands.h"

namespace cli {
namespace {

// Text for a troff line: backslashes escaped, a leading '.' or '\'' made literal, hyphens as
// the minus sign that can be typed (options stay searchable).
std::string Troff(const std::string& line) {
  std::string out;
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out = "\\&";
  for (char c : line) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out.push_back(c);
  }
  return out;
}

std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> lines;
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// The options a help text names, in order of first mention.
std::vector<std::string> Options(const Command& c) {
  std::vector<std::string> out;
  std::set<std::string> seen{"--help"};
  static const std::regex option("--[a-z][a-z0-9-]*");
  // The usage lines and the lines of the option tables, not options of other commands that
  // the text mentions.
  std::string help;
  bool usage = true;
  for (const std::string& line : Lines(c.help)) {
    if (line.empty()) usage = false;
    std::size_t start = line.find_first_not_of(' ');
    if (usage || (start != std::string::npos && line.compare(start, 2, "--") == 0))
      help += line + "\n";
  }
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    std::string o = it->str();
    if (o.back() == '-') continue;
    if (seen.insert(o).second) out.push_back(o);
  }
  out.push_back("--help");
  return out;
}

// Words that follow "virivu NAME" in the usage lines and are actions, not arguments
// ("virivu sysex list FILE": list).
std::vector<std::string> Actions(const Command& c) {
  std::vector<std::string> out;
  std::regex usage(std::string("virivu ") + c.name + " ([a-z]+)\\b");
  std::string help = c.help;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), usage);
       it != std::sregex_iterator(); ++it) {
    std::string w = (*it)[1].str();
    bool dup = false;
    for (const std::string& o : out) dup = dup || o == w;
    if (!dup) out.push_back(w);
  }
  return out;
}

// Options whose values the help text lists as "--opt a|b|c".
std::map<std::string, std::string> OptionValues(const Command& c) {
  std::map<std::string, std::string> out;
  static const std::regex choice(
      "(--[a-z][a-z0-9-]*)[ =]([a-z0-9][a-z0-9-]*(\\|[a-z0-9][a-z0-9-]*)+)");
  std::string help = c.help;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), choice);
       it != std::sregex_iterator(); ++it) {
    std::string values = (*it)[2].str();
    for (char& ch : values)
      if (ch == '|') ch = ' ';
    out.emplace((*it)[1].str(), values);
  }
  return out;
}

}  // namespace

void PrintManPage() {
  std::printf(".\\\" Made by `virivu --man` from the help texts; do not edit.\n");
  std::printf(".TH VIRIVU 1 \"\" \"virivu\" \"User Commands\"\n");
  std::printf(".SH NAME\nvirivu \\- a MIDI sequencer engine on the command line\n");
  std::printf(".SH SYNOPSIS\n.B virivu\n[\\-\\-help] [\\-\\-version]\n.I COMMAND\n[\n.I ARGS\n]\n");
  std::printf(".SH DESCRIPTION\n");
  std::printf(
      "virivu reads, shows, converts, plays, renders and records songs (its native .vrv song "
      "files and Standard MIDI Files) with the Virivu sequencer engine.\n");
  std::printf(
      "Every command prints its results on standard output and each message as one line on "
      "standard error that names the command and the reason.\n");
  std::printf(
      ".PP\n.B virivu COMMAND \\-\\-help\ndescribes a command, as the sections below do.\n");
  std::printf(".SH COMMANDS\n");
  for (const Command& c : Commands()) {
    std::printf(".SS %s\n%s.\n.PP\n.nf\n", c.name, Troff(c.summary).c_str());
    for (const std::string& line : Lines(c.help)) std::printf("%s\n", Troff(line).c_str());
    std::printf(".fi\n");
  }
  std::printf(
      ".SH EXIT STATUS\n0 success, 1 wrong usage, 2 a file that cannot be read or written, 3 a "
      "device "
      "that cannot be opened.\n");
  std::printf(
      ".SH ENVIRONMENT\n.TP\n.B VIRIVU_CONFIG_DIR\nthe folder of the settings file VIRIVU.INI and "
      "of "
      "the user's instrument library virivu.ins and assignments virivu.map\n");
  std::printf(
      ".TP\n.B VIRIVU_MIDI\nthe MIDI driver: virtual, jack or alsa (default the first that "
      "works)\n");
  std::printf(".TP\n.B VIRIVU_SOUNDFONT\nthe built\\-in synthesizer's soundfont\n");
  std::printf(".SH SEE ALSO\n.BR fluidsynth (1),\n.BR jackd (1)\n");
}

void PrintBashCompletion() {
  std::printf(
      "# bash completion for virivu. Made by `virivu --bash-completion` from the help texts; do "
      "not edit.\n");
  std::printf("_virivu() {\n");
  std::printf("  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n");
  std::string commands;
  for (const Command& c : Commands()) commands += std::string(commands.empty() ? "" : " ") + c.name;
  std::printf("  if [[ $COMP_CWORD -eq 1 ]]; then\n");
  std::printf("    COMPREPLY=($(compgen -W \"%s help --help --version\" -- \"$cur\"))\n",
              commands.c_str());
  std::printf("    return\n  fi\n");
  std::printf("  local opts=\"\" actions=\"\" values=\"\"\n");
  std::printf("  case \"${COMP_WORDS[1]}\" in\n");
  std::printf("    help) COMPREPLY=($(compgen -W \"%s\" -- \"$cur\")); return ;;\n",
              commands.c_str());
  for (const Command& c : Commands()) {
    std::string opts;
    for (const std::string& o : Options(c)) opts += (opts.empty() ? "" : " ") + o;
    std::string actions;
    for (const std::string& a : Actions(c)) actions += (actions.empty() ? "" : " ") + a;
    std::printf("    %s)\n      opts=\"%s\"\n", c.name, opts.c_str());
    if (!actions.empty()) std::printf("      actions=\"%s\"\n", actions.c_str());
    std::map<std::string, std::string> values = OptionValues(c);
    if (!values.empty()) {
      std::printf("      case \"$prev\" in\n");
      for (const auto& [option, list] : values)
        std::printf("        %s) values=\"%s\" ;;\n", option.c_str(), list.c_str());
      std::printf("      esac\n");
    }
    std::printf("      ;;\n");
  }
  std::printf("  esac\n");
  std::printf(
      "  if [[ -n $values ]]; then\n    COMPREPLY=($(compgen -W \"$values\" -- \"$cur\"))\n");
  std::printf(
      "  elif [[ $cur == -* ]]; then\n    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n");
  std::printf("  elif [[ $COMP_CWORD -eq 2 && -n $actions ]]; then\n");
  std::printf("    COMPREPLY=($(compgen -W \"$actions\" -- \"$cur\") $(compgen -f -- \"$cur\"))\n");
  std::printf("  else\n    COMPREPLY=($(compgen -f -- \"$cur\"))\n  fi\n");
  std::printf("}\n");
  std::printf("complete -o filenames -o bashdefault -F _virivu virivu\n");
}

}  // namespace cli
