#!/bin/sh
# 把 tarvo 下载到临时目录，校验后在前台运行，退出时清理下载的文件。
set -eu

relay=@@RELAY@@

case "$(uname -s)" in
  Linux) platform=linux ;;
  Darwin) platform=darwin ;;
  *)
    echo '不支持此系统，仅支持 Linux 和 macOS。' >&2
    exit 1
    ;;
esac
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  arm64 | aarch64) arch=arm64 ;;
  *)
    echo '不支持此处理器架构。' >&2
    exit 1
    ;;
esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo.XXXXXXXX")
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

asset="tarvo_${platform}_${arch}"
curl -fsSL "$relay/downloads/$asset" -o "$dir/$asset"
curl -fsSL "$relay/downloads/SHA256SUMS" -o "$dir/SHA256SUMS"

expected=$(awk -v name="$asset" '$2 == name { print $1 }' "$dir/SHA256SUMS")
if command -v sha256sum >/dev/null 2>&1; then
  actual=$(sha256sum "$dir/$asset" | awk '{ print $1 }')
else
  actual=$(shasum -a 256 "$dir/$asset" | awk '{ print $1 }')
fi
if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
  echo '二进制文件校验失败。' >&2
  exit 1
fi

chmod 700 "$dir/$asset"
"$dir/$asset" --relay "$relay" ${1+"$@"}
