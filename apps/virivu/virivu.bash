# bash completion for virivu. Made by `virivu --bash-completion` from the help texts; do not edit.
_virivu() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "status info events convert play render record step devices instruments sysex help --help --version" -- "$cur"))
    return
  fi
  local opts="" actions="" values=""
  case "${COMP_WORDS[1]}" in
    help) COMPREPLY=($(compgen -W "status info events convert play render record step devices instruments sysex" -- "$cur")); return ;;
    status)
      opts="--help"
      ;;
    info)
      opts="--json --names --instruments --help"
      ;;
    events)
      opts="--json --track --channel --kind --from --to --smpte --names --instruments --help"
      ;;
    convert)
      opts="--to --out-dir --help"
      case "$prev" in
        --to) values="native native-previous smf0 smf1" ;;
      esac
      ;;
    play)
      opts="--out --in --from --loop --smpte --speed --no-chase --metronome --count-in --sync --clock-out --sync-port --mmc --echo --no-echo --echo-channel --seconds --soundfont --audio --help"
      case "$prev" in
        --speed) values="half normal double" ;;
        --sync) values="internal midi smpte audio" ;;
      esac
      ;;
    render)
      opts="--soundfont --gain --rate --midi-log --from --to --loop --smpte --speed --metronome --help"
      case "$prev" in
        --speed) values="half normal double" ;;
      esac
      ;;
    record)
      opts="--in --out --over --track --count-in --loop --punch --seconds --from --smpte --no-metronome --soundfont --audio --sync --clock-out --sync-port --mmc --echo --no-echo --echo-channel --tempo --meter --ppq --audio-in --audio-track --help"
      ;;
    step)
      opts="--in --out --over --track --from --smpte --step --duration --velocity --seconds --echo --no-echo --echo-channel --soundfont --audio --help"
      ;;
    devices)
      opts="--json --set-port --help"
      ;;
    instruments)
      opts="--list --show --export --import --instruments --help"
      actions="assign"
      ;;
    sysex)
      opts="--json --bank --out --into --name --in --seconds --from-text --help"
      actions="list send receive text"
      ;;
  esac
  if [[ -n $values ]]; then
    COMPREPLY=($(compgen -W "$values" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  elif [[ $COMP_CWORD -eq 2 && -n $actions ]]; then
    COMPREPLY=($(compgen -W "$actions" -- "$cur") $(compgen -f -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -o bashdefault -F _virivu virivu
