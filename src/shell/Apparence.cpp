/*
 * Sets the window icon from five sizes of PNG and, outside Windows, installs a Fusion style whose
 * combo boxes get a narrow 15-pixel arrow. It also supplies two 11-pixel fonts that fall back
 * through a list of families.
 */
#include "Apparence.h"

#include <QApplication>
#include <QFontInfo>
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
        // Both parts sit inside a 2-pixel frame: the arrow takes the right 15 pixels and the edit
        // field the rest. For a 54-pixel box, the edit field is 54 - 4 - 15 = 35 pixels wide, from
        // x+2, and the arrow starts at x+37.
        if (cc == CC_ComboBox && (sc == SC_ComboBoxArrow || sc == SC_ComboBoxEditField)) {
            constexpr int cadre = 2;
            constexpr int fleche = 15;
            const QRect r = opt->rect;
            const QRect rect = sc == SC_ComboBoxArrow
                                   ? QRect(r.right() - cadre - fleche + 1, r.top() + cadre, fleche,
                                           r.height() - 2 * cadre)
                                   : QRect(r.left() + cadre, r.top() + cadre,
                                           r.width() - 2 * cadre - fleche, r.height() - 2 * cadre);
            // Mirrors the rectangle for right-to-left layouts.
            return visualRect(opt->direction, r, rect);
        }
        return QProxyStyle::subControlRect(cc, opt, sc, w);
    }
};

} // namespace

void appliquerApparence()
{
    QIcon icone;
    for (const int taille : {16, 32, 48, 64, 256})
        icone.addFile(QStringLiteral(":/icones/tessivo-%1.png").arg(taille), QSize(taille, taille));
    QApplication::setWindowIcon(icone);
#ifndef Q_OS_WIN
    QApplication::setStyle(new StyleTessivo(QStyleFactory::create(QStringLiteral("Fusion"))));
#endif
}

QFont policeFenetre()
{
    QFont f;
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                   QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    f.setPixelSize(11);
    // A substitute family is drawn at 95% letter spacing.
    if (QFontInfo(f).family() != u"MS Sans Serif")
        f.setLetterSpacing(QFont::PercentageSpacing, 95);
    return f;
}

QFont policeArial()
{
    QFont f;
    f.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                   QStringLiteral("DejaVu Sans")});
    f.setPixelSize(11);
    return f;
}
