#!/bin/bash
# User-space instructions per forwarded call of the relay and of the agent,
# counted by callgrind on the product path (product_bench with 8 callers).
# Instruction counts hardly move from run to run, unlike CPU time on a shared
# machine, so this tells small steps apart. About a minute and a half.
#
# usage: bench/instructions.sh TARVO [PRODUCT_BENCH]
set -euo pipefail
tarvo=$(readlink -f "$1")
bench=${2:-$(dirname "$0")/../build-bench/bench/product_bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Both tarvo processes run under callgrind; the counters are zeroed once the
# product row has warmed up and dumped 10 s later.
cat > "$out/tarvo" <<EOW
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$out/cg.%p "$tarvo" "\$@"
EOW
chmod +x "$out/tarvo"
"$bench" --tarvo "$out/tarvo" --callers 8 --seconds 20 --warmup 8 > "$out/bench.txt" 2>&1 &
sleep 45
pids=$(pgrep -f "valgrind.*$tarvo")
for p in $pids; do callgrind_control -z "$p" > /dev/null 2>&1; done
sleep 10
for p in $pids; do callgrind_control -d "$p" > /dev/null 2>&1; done
wait

# The calls in the window: the agent's sysinfo calls.
calls_to() {
  awk -v pat="$2" '
    /^c?fn=\(/ { id = $1; sub(/^c?fn=/, "", id); name = substr($0, index($0, " ") + 1)
                 if (index($0, " ") > 0) names[id] = name
                 # The function itself, not a lambda or local class in it.
                 want = ($0 ~ /^cfn=/) && index(names[id], pat) == 1 &&
                        names[id] !~ /\)::/; next }
    /^calls=/ { if (want) { split($0, a, /[= ]/); n += a[2] } want = 0 }
    END { print n + 0 }' "$1"
}
agent=$(grep -l -- '--relay' "$out"/cg.*.1)
relay=$(grep -l ' relay --listen' "$out"/cg.*.1)
calls=$(calls_to "$agent" 'tarvo::runner::SysinfoTool')
total() { awk '/^summary:/ { print $2 }' "$1"; }
echo "calls in the window: $calls"
echo "relay: $(( $(total "$relay") / calls )) instructions per call"
echo "agent: $(( $(total "$agent") / calls )) instructions per call"
