# bash completion for vantorell: commands, their options, and file names
# (folders after -o, images for the files).

_vantorell() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits --option=value at '=': complete the value of the option.
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local commands="encrypt decrypt keygen chi2 analyze help"
  local global="-h --help -V --version -k --key --key-fd"

  # The command is the first word that is neither an option nor its value.
  local i command=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -k | --key | --key-fd)
        ((i++))
        [[ ${COMP_WORDS[i]} == = ]] && ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $prev in
    -k | --key | --files-from | --histogram)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
    -o | --output-dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    -j | --jobs)
      mapfile -t COMPREPLY < <(compgen -W "1 2 4 8 $(nproc 2>/dev/null)" -- "$cur")
      return ;;
    --pix-fmt)
      mapfile -t COMPREPLY < <(compgen -W "rgb24 bgr24 rgba bgra" -- "$cur")
      return ;;
    --shard | --key-fd | --frames) return ;;
  esac

  local options
  case $command in
    "")
      if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$global" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      fi
      return ;;
    encrypt | decrypt)
      options="-h --help -k --key --key-fd -o --output-dir -j --jobs -r --recursive -n --skip-existing
        --files-from -0 --null --shard --max-pixels --to --depth --alpha -q --no-progress
        --frames --pix-fmt"
      [ "$command" = decrypt ] && options+=" --no-check" ;;
    keygen) options="-h --help --force" ;;
    chi2) options="-h --help" ;;
    analyze) options="-h --help -k --key --key-fd --json --histogram" ;;
    help)
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  # Images, and folders to reach them (or to give to -r).
  compopt -o filenames 2>/dev/null
  local extglob
  extglob=$(shopt -p extglob)
  shopt -s extglob
  mapfile -t COMPREPLY < <(
    compgen -d -- "$cur"
    compgen -f -X '!*.@([bB][mM][pP]|[pP][nN][gG])' -- "$cur"
  )
  eval "$extglob"
}
complete -F _vantorell vantorell
