#!/bin/sh
# Downloads the Debian packages the noise suppressors train and evaluate on
# and extracts them, one folder per package:
#     sh tools/train/fetch_data.sh [/work/datasets]
# Packages go to DIR/debs, their contents to DIR/extract/<package>/. Nothing
# here is ever committed. Needs only apt-get and dpkg-deb (Debian 12, main).
set -eu
DIR=${1:-/work/datasets}
# Speech, then noise and music; the validation packages of both folds
# (split.py) are among them and are read only into the validation classes.
PACKAGES="tuxpaint-stamps-default klettres-data gcin-voice kajongg ktuberling-data
 fillets-ng-data-cs festvox-ru asterisk-core-sounds-en-g722 asterisk-core-sounds-es-g722
 asterisk-core-sounds-fr-g722 asterisk-core-sounds-ru-g722
 bucklespring-data megaglest-data redeclipse-data 0ad-data
 boswars-data bzflag-data chromium-bsu-data extremetuxracer-data freedroidrpg-data funnyboat
 gnome-audio heroes-sound-effects marsshooter-data oxygen-sounds pingus-data
 sound-theme-freedesktop supertux-data xmoto-data lmms-common
 drascula-music hyperrogue-music planetblupi-music-ogg warzone2100-music openclonk-data nexuiz-music
 singularity-music lincity-ng-data scorched3d-data colobot-common-sounds
 warmux-data parsec47-data rrootage-data a7xpg-data mu-cade-data
 fillets-ng-data asterisk-prompt-es-co asterisk-prompt-fr-armelle
 heroes-sound-tracks fb-music-high tecnoballz-data asc-music gunroar-data titanion-data torus-trooper-data
 garden-of-coloured-lights-data solarwolf"
mkdir -p "$DIR/debs" "$DIR/extract"
cd "$DIR/debs"
apt-get update >/dev/null
for p in $PACKAGES; do
    ls "$p"_*.deb >/dev/null 2>&1 || apt-get download "$p"
done
for p in $PACKAGES; do
    deb=$(ls "$p"_*.deb | head -n 1)
    if [ ! -d "$DIR/extract/$p" ]; then
        dpkg-deb -x "$deb" "$DIR/extract/$p.tmp" && mv "$DIR/extract/$p.tmp" "$DIR/extract/$p"
    fi
    echo "$p $(dpkg-deb -f "$deb" Version)"
done > "$DIR/extract/versions.txt"
cat "$DIR/extract/versions.txt"
