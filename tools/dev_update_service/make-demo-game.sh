#!/bin/sh
# Writes a small demo game release (the files every catalog must name, plus a few game files)
# into the folder given as the first argument. A second argument changes the content of one
# game file, for a newer release.
set -eu
out=${1:?output folder}
variant=${2:-1}
mkdir -p "$out/Game/Data" "$out/Game/Documents" "$out/Runtime/native/python"
printf '\177ELF demo game client %s\n' "$variant" > "$out/Game/torvi.exe"
printf '\177ELF demo runtime\n' > "$out/Runtime.exe"
printf '\177ELF demo launcher\n' > "$out/Launcher.exe"
printf '{"client_root":"..","client_runtime":".","game_root":"","schema_version":1}' > "$out/Runtime/layout.json"
printf '{"python":"3.11","entry":"main"}\n' > "$out/Runtime/native/python/runtime.json"
printf '[graphics]\nquality=medium\n' > "$out/Game/setting.ini"
printf 'player notes\n' > "$out/Game/Documents/user_info.txt"
# A data file of a few hundred KiB with content that changes with the variant.
i=0
: > "$out/Game/Data/world.pak"
while [ $i -lt 4096 ]; do
  printf 'world block %08d variant %s ......................................\n' $i "$variant" >> "$out/Game/Data/world.pak"
  i=$((i + 1))
done
printf 'common assets v1\n' > "$out/Game/Data/common.pak"
