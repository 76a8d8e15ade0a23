#!/bin/bash
# Starts kestrom.exe --tray in a Wine virtual desktop and screenshots the
# notification area into $BUILD_DIR/tray-screens/tray.png.
# Run as: BUILD_DIR=$PWD/build/windows xvfb-run -a -s "-screen 0 1024x768x24" src/tray/screenshot_wine.sh
mkdir -p "$BUILD_DIR/tray-screens"
export WINEPREFIX=${BUILD_DIR:?set BUILD_DIR to build/windows}/wineprefix WINEDEBUG=-all
out=${BUILD_DIR:?set BUILD_DIR to build/windows}/tray-screens
/usr/lib/wine/wine64 explorer /desktop=kestrom,800x600 ${BUILD_DIR:?set BUILD_DIR to build/windows}/bin/kestrom.exe --tray &
pid=$!
for i in $(seq 1 60); do
  sleep 1
  if xwininfo -root -tree 2>/dev/null | grep -q 'kestrom'; then break; fi
done
sleep 4
import -window root $out/tray.png
# Right-click the icon (the notification area's right end) to open the menu.
python3 "$(dirname "$0")/xclick.py" 790 590 3
sleep 3
import -window root $out/tray-menu.png
xwininfo -root -tree > $out/windows.txt 2>&1
kill $pid 2>/dev/null
