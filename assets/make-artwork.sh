#!/usr/bin/env bash
# Redraws the program's own artwork (window icon and the launcher's sizes of it, logo,
# download animation, the picture over unavailable clips) with ImageMagick. The results are
# committed; run this only to change them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
public="$here/../ui/public"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
png() { convert "${@:1:$#-1}" -strip -define png:exclude-chunks=date,time "${@: -1}"; }

# 512 x 512 RGBA: a dark cart with a live-green play mark.
png -size 512x512 xc:none \
  -fill '#1e1e1e' -stroke '#4a8fff' -strokewidth 16 -draw 'roundrectangle 16,16 495,495 96,96' \
  -stroke none -fill '#44ff88' -draw 'polygon 190,140 190,372 386,256' \
  -fill '#4a8fff' -draw 'rectangle 96,408 416,432' \
  PNG32:"$here/icons/icon.png"

# The launcher's icon at the smaller sizes a desktop's icon theme looks for (the 512 above is
# the largest); icon-256.png is the same picture as the logo.
for size in 48 64 128 256; do
  png "$here/icons/icon.png" -resize ${size}x${size} PNG32:"$here/icons/icon-$size.png"
done

# The logo, 256 x 256 RGBA.
png "$here/icons/icon.png" -resize 256x256 PNG32:"$public/VORN_Ziru.png"

# The picture laid over an unavailable clip: a struck-through circle on a dim field.
png -size 320x180 xc:'#00000090' \
  -fill none -stroke '#ff5555' -strokewidth 10 -draw 'circle 160,90 160,38' \
  -draw 'line 123,53 197,127' \
  PNG32:"$public/Media_Unavailable.png"

# The download animation: 320 x 180, transparent, 30 frames (20 of 30 ms, 10 of 40 ms:
# one second a loop), an arrow falling into a tray while a bar fills, in the download blue
# of the card's strip: the live green would read as "on air".
frames=()
for i in $(seq 0 29); do
  y=$((30 + i * 2))
  w=$((40 + i * 8))
  delay=3
  if [ $((i % 3)) -eq 2 ]; then delay=4; fi
  f="$tmp/f$(printf %02d "$i").gif"
  convert -size 320x180 xc:none \
    -fill '#4a8fff' -draw "rectangle 150,$y 170,$((y + 40))" \
    -draw "polygon 130,$((y + 40)) 190,$((y + 40)) 160,$((y + 72))" \
    -fill none -stroke '#dddddd' -strokewidth 6 -draw 'polyline 100,120 100,150 220,150 220,120' \
    -stroke none -fill '#44aaff' -draw "rectangle 40,164 $w,172" \
    "$f"
  frames+=(-delay "$delay" "$f")
done
convert -dispose Background -loop 0 "${frames[@]}" -strip "$public/VORN_ziru_download_anim.gif"
