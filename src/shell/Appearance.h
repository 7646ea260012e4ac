#pragma once

#include <QFont>

// How the window looks on every platform: the style the pixel layout is drawn
// for, and the two fonts of the window.
void applyAppearance();

// The window's font: "MS Sans Serif" 8 points (11 pixels) where it exists;
// elsewhere Liberation Sans at 11 pixels, drawn 5 % tighter, which gives the
// captions the widths the layout was made for.
QFont windowFont();

// Arial 8 points (11 pixels); Liberation Sans has Arial's metrics.
QFont arialFont();
