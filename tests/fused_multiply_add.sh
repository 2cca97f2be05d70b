#!/usr/bin/env bash
# Fused multiply-adds in built code. The pixel math rounds every product and
# every sum on its own (-ffp-contract=off); one fused instruction would round
# them once and give other bytes on some processors.
#   fused_multiply_add.sh none OBJDUMP FILE...    fails naming each function that holds one
#   fused_multiply_add.sh found OBJDUMP FILE FUNCTION...
#                                                 passes only if each FUNCTION holds one
# The mnemonics: x86-64's FMA3 and FMA4 (vfmadd..., vfnmsub...), and aarch64's
# scalar (fmadd, fmsub, fnmadd, fnmsub), vector (fmla, fmls, fmlal, fmlsl, bfmla...)
# and SVE (fmad, fmsb, fnmla, fnmls, fnmad, fnmsb) forms.
set -uo pipefail
mode=$1 objdump=$2
shift 2
fused='^(vfn?m(add|sub)[a-z0-9]*|fn?m(add|sub|ad|sb)|fn?ml[as]|fml[as]l2?|bfml(a|al[bt]))$'

# "FUNCTION<TAB>MNEMONIC" for every fused instruction of FILE.
fused_in() {
  local listing
  listing=$("$objdump" -d -C --no-show-raw-insn "$1") || { echo "$objdump cannot read $1" >&2; return 2; }
  [ -n "$(grep -m1 -E '^ +[0-9a-f]+: *'$'\t' <<<"$listing")" ] \
    || { echo "$objdump gave no instructions for $1" >&2; return 2; }
  awk -v fused="$fused" '
    /^[0-9a-f]+ <.*>:$/ { function_name = $0; sub(/^[0-9a-f]+ </, "", function_name);
                          sub(/>:$/, "", function_name); next }
    /^ +[0-9a-f]+: *\t/ { split($0, part, "\t"); split(part[2], word, " ");
                        if (word[1] ~ fused) print function_name "\t" word[1] }' <<<"$listing"
}

case "$mode" in
  none)
    status=0
    for file in "$@"; do
      found=$(fused_in "$file") || exit 2
      if [ -n "$found" ]; then
        sort <<<"$found" | uniq -c | sed "s|^ *\([0-9]*\) \(.*\)\t\(.*\)|$file: \1 x \3 in \2|"
        status=1
      fi
    done
    [ $status -eq 0 ] && echo "no fused multiply-add in $*"
    exit $status ;;
  found)
    file=$1
    shift
    found=$(fused_in "$file") || exit 2
    status=0
    for function_name in "$@"; do
      if grep -q "^$function_name"$'\t' <<<"$found"; then
        echo "found: $(grep "^$function_name"$'\t' <<<"$found" | cut -f2 | sort -u | tr '\n' ' ')in $function_name"
      else
        echo "not found: no fused multiply-add in $function_name of $file"
        status=1
      fi
    done
    exit $status ;;
  *) echo "fused_multiply_add.sh: mode none or found, not '$mode'" >&2; exit 2 ;;
esac
