#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include <functional>

// Watches for the program's modal message boxes, records what they say and
// closes them, so that a test can drive handlers that show one.
class MessageBoxWatcher final : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };

    explicit MessageBoxWatcher(QObject *parent = nullptr)
        : QObject(parent)
    {
        m_pollTimer.setInterval(5);
        connect(&m_pollTimer, &QTimer::timeout, this, &MessageBoxWatcher::check);
        m_pollTimer.start();
    }

    // Called with each box while it is open, before it is closed.
    void whileOpen(std::function<void(const Box &)> action) { m_action = std::move(action); }

    // Leaves boxes open for this long before closing them.
    void keepOpenFor(int ms) { m_closeDelayMs = ms; }

    const QList<Box> &seen() const { return m_seen; }
    QStringList texts() const
    {
        QStringList t;
        for (const Box &b : m_seen)
            t << b.text;
        return t;
    }
    void forget() { m_seen.clear(); }

private:
    void check()
    {
        const auto topLevels = QApplication::topLevelWidgets();
        for (QWidget *w : topLevels) {
            auto *messageBox = qobject_cast<QMessageBox *>(w);
            if (!messageBox || !messageBox->isVisible() || messageBox->property("vue").toBool())
                continue;
            messageBox->setProperty("vue", true);
            const Box b{messageBox->windowTitle(), messageBox->text(), messageBox->icon()};
            m_seen << b;
            if (m_action)
                m_action(b);
            QTimer::singleShot(m_closeDelayMs, messageBox,
                               [messageBox] { messageBox->button(QMessageBox::Ok)->click(); });
        }
    }

    QTimer m_pollTimer;
    QList<Box> m_seen;
    std::function<void(const Box &)> m_action;
    int m_closeDelayMs = 0;
};
