#include "Appearance.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>

// fontconfig is never Windows' font system, whatever the build's flags say
// (the Windows syntax check compiles this file with the Linux build's).
#if TESSIVO_FONTCONFIG && !defined(_WIN32)
#define TESSIVO_EARLY_FONTCONFIG 1
#else
#define TESSIVO_EARLY_FONTCONFIG 0
#endif

#if TESSIVO_EARLY_FONTCONFIG
#include <fontconfig/fontconfig.h>

#include <thread>
#endif

namespace {

// Fusion, with the narrow drop-down arrow of a Windows combo box: at 54
// pixels wide, Fusion's own arrow leaves too little room for "COM2".
class TessivoStyle final : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    QRect subControlRect(ComplexControl cc, const QStyleOptionComplex *opt, SubControl sc,
                         const QWidget *w) const override
    {
        if (cc == CC_ComboBox && (sc == SC_ComboBoxArrow || sc == SC_ComboBoxEditField)) {
            constexpr int frame = 2;
            constexpr int arrow = 15;
            const QRect r = opt->rect;
            const QRect rect = sc == SC_ComboBoxArrow
                                   ? QRect(r.right() - frame - arrow + 1, r.top() + frame, arrow,
                                           r.height() - 2 * frame)
                                   : QRect(r.left() + frame, r.top() + frame,
                                           r.width() - 2 * frame - arrow, r.height() - 2 * frame);
            return visualRect(opt->direction, r, rect);
        }
        return QProxyStyle::subControlRect(cc, opt, sc, w);
    }
};

} // namespace

void applyAppearance()
{
    // The sizes a title bar and a task bar use; the menu takes the installed
    // ones. Each file is decoded as it is added, so larger ones would slow
    // the start for nothing.
    QIcon icon;
    for (const int size : {16, 32, 48})
        icon.addFile(QStringLiteral(":/icones/tessivo-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
#ifndef Q_OS_WIN
    QApplication::setStyle(new TessivoStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
#endif
}

namespace {

#if TESSIVO_EARLY_FONTCONFIG
// Joined before the first font is asked for, or at exit when the program ends
// before any (--help, a refused option): a thread still running then would
// end the process.
struct FontConfigurationLoader
{
    std::thread thread;
    void await()
    {
        if (thread.joinable())
            thread.join();
    }
    ~FontConfigurationLoader() { await(); }
};

FontConfigurationLoader &fontConfigurationLoader()
{
    static FontConfigurationLoader loader;
    return loader;
}
#endif

} // namespace

void startLoadingFontConfiguration()
{
#if TESSIVO_EARLY_FONTCONFIG
    // Qt's font database calls FcInit() too; once this one has run, that call
    // finds the configuration loaded and returns at once. Two loads at the
    // same time are safe, only wasted: hence the wait below.
    FontConfigurationLoader &loader = fontConfigurationLoader();
    if (!loader.thread.joinable())
        loader.thread = std::thread([] { FcInit(); });
#endif
}

namespace {

// The first of the families that this machine has. Naming one present family
// spares the font matcher its slow search through substitutes for the
// missing ones, a good part of the program's start-up.
QString firstInstalledFamily(std::initializer_list<QString> families)
{
#if TESSIVO_EARLY_FONTCONFIG
    fontConfigurationLoader().await();
#endif
    // The installed families, not hasFamily(): that one runs the font
    // configuration's substitution rules for every name it is asked about.
    const QStringList installed = QFontDatabase::families();
    for (const QString &family : families) {
        if (installed.contains(family, Qt::CaseInsensitive))
            return family;
    }
    return *families.begin();
}

} // namespace

QFont windowFont()
{
    static const QString family =
        firstInstalledFamily({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                              QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    QFont f(family);
    f.setPixelSize(11);
    if (family != u"MS Sans Serif")
        f.setLetterSpacing(QFont::PercentageSpacing, 95);
    return f;
}

QFont arialFont()
{
    static const QString family =
        firstInstalledFamily({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                              QStringLiteral("DejaVu Sans")});
    QFont f(family);
    f.setPixelSize(11);
    return f;
}
