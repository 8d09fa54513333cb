#!/usr/bin/env bash
# Set-up, build, then a relay on 127.0.0.1:8080 and an agent connected to it in
# this terminal. Point an MCP client at http://127.0.0.1:8080/mcp and send it
# the sentence the agent prints. Ctrl+C (or closing the window) ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tarvo

listen=${TARVO_LISTEN:-127.0.0.1:8080}
url="http://$listen"
./build/tarvo relay --listen "$listen" --public-url "$url" &
relay=$!
trap 'kill -TERM $relay 2>/dev/null; wait $relay 2>/dev/null' EXIT
# Wait until the relay answers before the agent dials it.
for _ in $(seq 1 50); do
  ./build/tarvo healthcheck --url "$url/healthz" 2>/dev/null && break
  kill -0 $relay 2>/dev/null || exit 1
  sleep 0.1
done
./build/tarvo --relay "$url" "$@"
