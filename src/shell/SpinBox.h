#pragma once

#include <QLineEdit>

class QToolButton;

// The numeric field with up and down buttons that holds the period. Its text
// is free (pasting is not filtered); reading Value() gives the text as a
// 32-bit whole number or 1, writing brings the number into 1..100000000.
// Change() is sent on every real change of the text.
class SpinBox final : public QLineEdit
{
    Q_OBJECT

public:
    explicit SpinBox(QWidget *parent = nullptr);

    qint32 Value() const;
    void setValue(qint64 valeur);

    QToolButton *boutonHaut() const { return m_haut; }
    QToolButton *boutonBas() const { return m_bas; }

Q_SIGNALS:
    void Change();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void pas(int increment);
    void ecrireTexte(const QString &texte);

    QToolButton *m_haut = nullptr;
    QToolButton *m_bas = nullptr;
};
