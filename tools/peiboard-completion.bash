# bash completion of peiboard (make install puts it in share/bash-completion/completions):
# the commands, each command's options, the library's board names and board files, and
# after --set, --set-a or --set-b the keys of a board description. Every word comes from
# the program being completed (its help, `peiboard boards`, `peiboard keys`), so the
# completion says what that program takes.

# The commands, from the list in peiboard's help.
_peiboard_commands() {
  "$1" help 2>/dev/null | sed -n '/^Subcommands:/,$s/^  \([a-z]*\) .*/\1/p'
}

# A command's options ("--json"), from the lines of its help that describe one.
_peiboard_options() {
  "$1" help "$2" 2>/dev/null | grep -oE '^ +(-[a-z],)?--[a-z-]+' | grep -oE -- '--[a-z-]+'
}

# The value an option takes, as its help names it ("TEXT", "UINT"), or nothing for a flag.
_peiboard_option_value() {
  "$1" help "$2" 2>/dev/null | grep -E -- "^ +([^ ]*,)?$3[, ]" | grep -oE '^ +[^ ]+ [A-Z]+' | awk '{print $2}'
}

_peiboard() {
  local program=${COMP_WORDS[0]} current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$(_peiboard_commands "$program") --help --version" -- "$current")
    return
  fi
  local command=${COMP_WORDS[1]}
  case $previous in
    --set | --set-a | --set-b)
      # A key ending in ".*" is the start of a family of keys (pmic.registers.0x2F);
      # a whole key is followed by its "=".
      local keys
      keys=$("$program" keys 2>/dev/null | awk '{print $1}' | sed -e 's/\*$//' -e '/\.$/!s/$/=/')
      mapfile -t COMPREPLY < <(compgen -W "$keys" -- "$current")
      compopt -o nospace 2>/dev/null
      return
      ;;
    -*)
      case $(_peiboard_option_value "$program" "$command" "$previous") in
        TEXT)
          mapfile -t COMPREPLY < <(compgen -f -- "$current")
          compopt -o filenames 2>/dev/null
          return
          ;;
        ?*) return ;;
      esac
      ;;
  esac
  if [[ $current == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_peiboard_options "$program" "$command")" -- "$current")
    return
  fi
  case $command in
    help)
      ((COMP_CWORD == 2)) || return
      mapfile -t COMPREPLY < <(compgen -W "$(_peiboard_commands "$program")" -- "$current")
      ;;
    boot | sweep | diff | differential)
      mapfile -t COMPREPLY < <(compgen -W "$("$program" boards 2>/dev/null | awk '{print $1}')" -- "$current")
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$current")
      compopt -o filenames 2>/dev/null
      ;;
    boards)
      mapfile -t COMPREPLY < <(compgen -d -- "$current")
      compopt -o filenames 2>/dev/null
      ;;
    image | trace)
      mapfile -t COMPREPLY < <(compgen -f -- "$current")
      compopt -o filenames 2>/dev/null
      ;;
  esac
}

complete -F _peiboard peiboard
