#pragma once

#include <QString>

class QWidget;

// The web site the maker's link opens and shows as its tooltip.
inline const QString MakerSite = QStringLiteral("https://www.corvane.fr/");

// Makes the window's controls from its layout table, as children of window,
// each named by its objectName, in the order they stack in; then sets which
// of them the Tab key visits, and in what order.
void buildControls(QWidget *window);
