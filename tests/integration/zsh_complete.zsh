# Drives real zsh completion. An interactive zsh on a pseudo-terminal loads the completion
# functions found in DIR (keeping its function dump there), LINE is typed followed by TAB, and
# every candidate the completion system adds is appended to OUTFILE as "MATCH:<word>", with its
# listing text as "DISPLAY:<text>" and the PATH in force at that moment as "PATH:<value>", then
# "END". The inner shell exits as soon as that completion is over, and OUTFILE is printed.
#
# usage: zsh -f zsh_complete.zsh DIR LINE OUTFILE
zmodload zsh/zpty || exit 2
dir=$1 line=$2 outfile=$3
: > $outfile
zpty z zsh -f -i || exit 2
# A wide terminal keeps listing texts whole; the dump in DIR makes later runs start fast.
zpty -w z "TMOUT=20; stty columns 400; COLUMNS=400; fpath=(${(q)dir} \$fpath); autoload -U compinit; compinit -u -d ${(q)dir}/.zcompdump; __out=${(q)outfile}"
zpty -w z '
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"; return
  fi
  local -a __hits __disp
  local __di=${@[(i)-d]}
  (( __di < $# )) && __disp=( "${(@P)${@[__di+1]}}" )
  builtin compadd -A __hits "$@"
  local __x
  for __x in $__hits; do print -r -- "MATCH:$__x" >> $__out; done
  for __x in $__disp; do print -r -- "DISPLAY:$__x" >> $__out; done
  print -r -- "PATH:$PATH" >> $__out
  builtin compadd "$@"
}
__capture_end() { print -r -- END >> $__out; exit }
__capture_start() { comppostfuncs=(__capture_end) }
compprefuncs=(__capture_start)
'
zpty -w -n z "$line"$'\t'
while zpty -r z __chunk; do :; done
zpty -d z
cat -- $outfile
