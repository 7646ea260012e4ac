#pragma once

#include <shell/Appearance.h>

#include <QApplication>
#include <QTest>

// QTEST_MAIN, with the window's look applied as the program applies it.
#define TESSIVO_TEST_MAIN(Classe)                                                                  \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QApplication app(argc, argv);                                                              \
        QApplication::setApplicationName(QStringLiteral("Tessivo"));                               \
        QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));                        \
        applyAppearance();                                                                         \
        Classe test;                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
