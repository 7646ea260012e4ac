#include "Appearance.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>

namespace {

// Fusion, with the narrow drop-down arrow of a Windows combo box: at 54
// pixels wide, Fusion's own arrow leaves too little room for "COM2".
class StyleTessivo final : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    QRect subControlRect(ComplexControl cc, const QStyleOptionComplex *opt, SubControl sc,
                         const QWidget *w) const override
    {
        if (cc == CC_ComboBox && (sc == SC_ComboBoxArrow || sc == SC_ComboBoxEditField)) {
            constexpr int cadre = 2;
            constexpr int fleche = 15;
            const QRect r = opt->rect;
            const QRect rect = sc == SC_ComboBoxArrow
                                   ? QRect(r.right() - cadre - fleche + 1, r.top() + cadre, fleche,
                                           r.height() - 2 * cadre)
                                   : QRect(r.left() + cadre, r.top() + cadre,
                                           r.width() - 2 * cadre - fleche, r.height() - 2 * cadre);
            return visualRect(opt->direction, r, rect);
        }
        return QProxyStyle::subControlRect(cc, opt, sc, w);
    }
};

} // namespace

void appliquerApparence()
{
    // The sizes a title bar and a task bar use; the menu takes the installed
    // ones. Each file is decoded as it is added, so larger ones would slow
    // the start for nothing.
    QIcon icone;
    for (const int taille : {16, 32, 48})
        icone.addFile(QStringLiteral(":/icones/tessivo-%1.png").arg(taille), QSize(taille, taille));
    QApplication::setWindowIcon(icone);
#ifndef Q_OS_WIN
    QApplication::setStyle(new StyleTessivo(QStyleFactory::create(QStringLiteral("Fusion"))));
#endif
}

namespace {

// The first of the families that this machine has. Naming one present family
// spares the font matcher its slow search through substitutes for the
// missing ones, a good part of the program's start-up.
QString premiereFamille(std::initializer_list<QString> familles)
{
    // The installed families, not hasFamily(): that one runs the font
    // configuration's substitution rules for every name it is asked about.
    const QStringList installees = QFontDatabase::families();
    for (const QString &famille : familles) {
        if (installees.contains(famille, Qt::CaseInsensitive))
            return famille;
    }
    return *familles.begin();
}

} // namespace

QFont policeFenetre()
{
    static const QString famille =
        premiereFamille({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                         QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    QFont f(famille);
    f.setPixelSize(11);
    if (famille != u"MS Sans Serif")
        f.setLetterSpacing(QFont::PercentageSpacing, 95);
    return f;
}

QFont policeArial()
{
    static const QString famille =
        premiereFamille({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                         QStringLiteral("DejaVu Sans")});
    QFont f(famille);
    f.setPixelSize(11);
    return f;
}
