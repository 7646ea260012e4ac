#pragma once

#include <QLineEdit>

class QToolButton;

// The numeric field with up and down buttons that holds the period. Its text
// is free (pasting is not filtered); value() reads the text as a 32-bit whole
// number, or 1, and setValue() writes a number brought into 1..100000000.
// textChanged() is sent on every real change of the text.
class SpinBox final : public QLineEdit
{
    Q_OBJECT

public:
    explicit SpinBox(QWidget *parent = nullptr);

    qint32 value() const;
    void setValue(qint64 value);

    QToolButton *upButton() const { return m_up; }
    QToolButton *downButton() const { return m_down; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void step(int increment);
    void writeText(const QString &text);

    QToolButton *m_up = nullptr;
    QToolButton *m_down = nullptr;
};
