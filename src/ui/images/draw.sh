#!/usr/bin/env bash
# Redraws the embedded artwork with ImageMagick. The PNGs are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")"
im=/usr/bin/convert
font=DejaVu-Sans-Bold

# A diver's mask over a wave: the application icon, in colour and in grey.
icon() {  # out, ring colour, glass colour, wave colour
  $im -size 128x128 xc:none \
    -fill "$2" -draw "roundrectangle 4,4 123,123 28,28" \
    -fill "$3" -draw "roundrectangle 18,34 60,74 14,14" -draw "roundrectangle 68,34 110,74 14,14" \
    -fill "$2" -draw "rectangle 56,44 72,58" \
    -stroke "$4" -strokewidth 7 -fill none \
    -draw "path 'M 16,98 Q 32,84 48,98 T 80,98 T 112,98'" \
    -depth 8 -strip "$1"
}
icon icon_about.png '#1f6fb2' '#8fd3f4' '#fbaf17'
$im icon_about.png -define png:color-type=6 icon_about.png
icon icon_bw.png '#6e6e6e' '#d2d2d2' '#a0a0a0'
$im icon_bw.png -type GrayscaleAlpha icon_bw.png
# The tray icon: the same mask as a plain grey silhouette.
$im -size 128x128 xc:none -fill '#505050' \
  -draw "roundrectangle 10,30 62,80 18,18" -draw "roundrectangle 66,30 118,80 18,18" \
  -draw "rectangle 54,44 74,60" \
  -stroke '#505050' -strokewidth 9 -fill none -draw "path 'M 12,104 Q 30,88 48,104 T 84,104 T 120,104'" \
  -type GrayscaleAlpha -depth 8 -strip icon_systrail.png

# The service's word mark in grey.
$im -size 200x26 xc:none -font "$font" -pointsize 22 -fill '#7a7a7a' -gravity center \
  -annotate +0+0 'NERELIO' -type GrayscaleAlpha -depth 8 -strip full_nerelio_grey.png

# The Facebook sign-in button face.
$im -size 145x32 xc:none -fill '#3b5998' -draw "roundrectangle 0,0 144,31 5,5" \
  -fill white -draw "roundrectangle 6,5 27,26 3,3" \
  -fill '#3b5998' -font "$font" -pointsize 20 -annotate +12+25 'f' \
  -fill white -font DejaVu-Sans -pointsize 10 -annotate +34+20 'Login with Facebook' \
  -define png:color-type=6 -depth 8 -strip FBloginbutton.png
