/*
 * A line edit turned into a numeric field: two auto-repeating arrow buttons sit in a right margin
 * kept for them, and they and the Up/Down keys step the number by one. SpinRules does every
 * reading, stepping and clamping, and each write goes through writeText, so an unchanged text
 * sends no textChanged. Rejected typed characters beep, and leaving the field pulls an
 * out-of-range number back into range.
 */
#include "SpinBox.h"

#include "SpinRules.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QToolButton>

namespace {

constexpr int ButtonWidth = 15;

QToolButton *arrowButton(QWidget *parent, Qt::ArrowType arrow)
{
    auto *b = new QToolButton(parent);
    b->setArrowType(arrow);
    b->setAutoRepeat(true);
    // The button never takes the focus, so clicking it leaves the keyboard focus in the text.
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::ArrowCursor);
    return b;
}

} // namespace

SpinBox::SpinBox(QWidget *parent)
    : QLineEdit(parent)
    , m_up(arrowButton(this, Qt::UpArrow))
    , m_down(arrowButton(this, Qt::DownArrow))
{
    // Keeps ButtonWidth pixels free on the right so the text never runs under the buttons.
    setTextMargins(0, 0, ButtonWidth, 0);
    connect(m_up, &QToolButton::clicked, this, [this] { step(+1); });
    connect(m_down, &QToolButton::clicked, this, [this] { step(-1); });
    QLineEdit::setText(QStringLiteral("60"));
}

qint32 SpinBox::value() const
{
    return SpinRules::value(text());
}

void SpinBox::setValue(qint64 value)
{
    writeText(SpinRules::text(value));
}

void SpinBox::writeText(const QString &text)
{
    // Writing the text the field already shows changes nothing and sends nothing.
    if (text != this->text())
        setText(text);
}

void SpinBox::step(int increment)
{
    // A read-only field beeps on a step instead of changing.
    if (isReadOnly()) {
        QApplication::beep();
        return;
    }
    writeText(SpinRules::afterStep(text(), increment));
}

void SpinBox::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        step(event->key() == Qt::Key_Up ? +1 : -1);
        event->accept();
        return;
    }
    const QString typed = event->text();
    if (!typed.isEmpty()) {
        // Only the first character typed is checked, against the first character of the locale's
        // decimal point.
        const QChar separator = QLocale().decimalPoint().front();
        if (!SpinRules::keyAccepted(typed.front(), separator)) {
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
    writeText(SpinRules::onLeaving(text()));
}

void SpinBox::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    const int frame = 1;
    // For a height of 22, half is 10: the up button is 10 pixels tall from y=1, the down button
    // starts at y=11 and takes the remaining 10; an odd height gives the extra pixel to the down
    // button.
    const int half = (height() - 2 * frame) / 2;
    const int x = width() - ButtonWidth - frame;
    m_up->setGeometry(x, frame, ButtonWidth, half);
    m_down->setGeometry(x, frame + half, ButtonWidth, height() - 2 * frame - half);
}
