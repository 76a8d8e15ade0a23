#!/usr/bin/env python3
"""Clicks mouse button N at x,y on the X display in $DISPLAY (XTest)."""
import ctypes
import sys

x, y, button = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
xlib = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
display = ctypes.c_void_p(xlib.XOpenDisplay(None))
xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
xtst.XTestFakeButtonEvent(display, button, 1, 0)
xtst.XTestFakeButtonEvent(display, button, 0, 0)
xlib.XFlush(display)
xlib.XCloseDisplay(display)
