#!/bin/sh
# run_fuzz.sh FUZZER WORKDIR RUNS: seeds a corpus with a short gdb session's bytes, then runs
# the fuzzer for RUNS inputs. Any crash, leak or hang fails.
set -e
fuzzer=$1 work=$2 runs=$3
rm -rf "$work" && mkdir -p "$work/corpus"
printf '+$qSupported:swbreak+;hwbreak+#f5$?#3f$g#67$m20000000,10#c3$Z0,8000010,2#7a$c#63' \
  > "$work/corpus/session"
printf '$X20000000,4:}]}\003*}#00$M20000000,2:abcd#00\003$vCont;s:1#23$qRcmd,68656c70#fc' \
  > "$work/corpus/binary"
printf '$vFlashErase:08000000,4000#00$vFlashWrite:08000000:\001\002#00$vFlashDone#ea$D#44' \
  > "$work/corpus/flash"
exec "$fuzzer" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$work/" "$work/corpus"
