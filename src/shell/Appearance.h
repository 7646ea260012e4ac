#pragma once

#include <QFont>

// Starts loading the system's font configuration on a thread of its own, to
// be called first thing in main(), before QApplication: the window's first
// font waits for it. Where fontconfig is the font system, reading its
// configuration is a third of the instructions of a start (an empty Qt
// window, which draws no text, never reads it), and the second core can do
// it while the Qt libraries and the platform start. Does nothing elsewhere.
void startLoadingFontConfiguration();

// How the window looks on every platform: the style the pixel layout is drawn
// for, and the two fonts of the window.
void applyAppearance();

// The window's font: "MS Sans Serif" 8 points (11 pixels) where it exists;
// elsewhere Liberation Sans at 11 pixels, drawn 5 % tighter, which gives the
// captions the widths the layout was made for.
QFont windowFont();

// Arial 8 points (11 pixels); Liberation Sans has Arial's metrics.
QFont arialFont();
