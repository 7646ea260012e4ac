#include "SpinBox.h"

#include <reporting/SpinRules.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QToolButton>

namespace {

constexpr int kLargeurBoutons = 15;

QToolButton *boutonFleche(QWidget *parent, Qt::ArrowType fleche)
{
    auto *b = new QToolButton(parent);
    b->setArrowType(fleche);
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::ArrowCursor);
    return b;
}

} // namespace

SpinBox::SpinBox(QWidget *parent)
    : QLineEdit(parent)
    , m_haut(boutonFleche(this, Qt::UpArrow))
    , m_bas(boutonFleche(this, Qt::DownArrow))
{
    setTextMargins(0, 0, kLargeurBoutons, 0);
    connect(m_haut, &QToolButton::clicked, this, [this] { pas(+1); });
    connect(m_bas, &QToolButton::clicked, this, [this] { pas(-1); });
    connect(this, &QLineEdit::textChanged, this, &SpinBox::Change);
    QLineEdit::setText(QStringLiteral("60"));
}

qint32 SpinBox::Value() const
{
    return SpinRules::valeur(text());
}

void SpinBox::setValue(qint64 valeur)
{
    ecrireTexte(SpinRules::texte(valeur));
}

void SpinBox::ecrireTexte(const QString &texte)
{
    // Writing the text the field already shows changes nothing and sends nothing.
    if (texte != text())
        setText(texte);
}

void SpinBox::pas(int increment)
{
    if (isReadOnly()) {
        QApplication::beep();
        return;
    }
    ecrireTexte(SpinRules::apresPas(text(), increment));
}

void SpinBox::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        pas(event->key() == Qt::Key_Up ? +1 : -1);
        event->accept();
        return;
    }
    const QString texte = event->text();
    if (!texte.isEmpty()) {
        const QChar separateur = QLocale().decimalPoint().front();
        if (!SpinRules::toucheAcceptee(texte.front(), separateur)) {
            QApplication::beep();
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void SpinBox::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    ecrireTexte(SpinRules::aLaSortie(text()));
}

void SpinBox::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    const int cadre = 1;
    const int hauteur = (height() - 2 * cadre) / 2;
    const int x = width() - kLargeurBoutons - cadre;
    m_haut->setGeometry(x, cadre, kLargeurBoutons, hauteur);
    m_bas->setGeometry(x, cadre + hauteur, kLargeurBoutons, height() - 2 * cadre - hauteur);
}
