#include <server/alerts/Notifier.h>

#include <common/Journal.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

namespace {

// "=?UTF-8?B?...?=": a subject in French is not ASCII.
QByteArray encodedWord(const QString &text)
{
    return "=?UTF-8?B?" + text.toUtf8().toBase64() + "?=";
}

QString seconds(qint64 ms)
{
    return QString::number((ms + 999) / 1000);
}

// What a hook answers or sendmail prints is kept to its start for the log
// and the page; the rest is dropped as it comes.
constexpr qsizetype ExcerptLength = 300;

void keepStart(QByteArray &excerpt, const QByteArray &wasRead)
{
    if (excerpt.size() < ExcerptLength)
        excerpt.append(wasRead.left(ExcerptLength - excerpt.size()));
}

} // namespace

Notifier::Notifier(Store &base, std::optional<AlertRules> rules, Options options, QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_rules(std::move(rules))
    , m_options(std::move(options))
    , m_startedAt(QDateTime::currentMSecsSinceEpoch())
{
    if (m_rules) {
        m_base.setAlerter([this](const ServerEvent &e) { return m_rules->deliveries(e); },
                          [this] { wake(); });
    }
    // Each second: the boards past their deadline, the notifications due.
    m_ticker.setInterval(1000);
    connect(&m_ticker, &QTimer::timeout, this, &Notifier::tick);
    m_ticker.start();
    QTimer::singleShot(0, this, &Notifier::tick);
}

Notifier::~Notifier()
{
    stop();
    m_base.setAlerter({}, {});
}

void Notifier::stop()
{
    m_stopping = true;
    m_ticker.stop();
    const auto inProgress = m_inProgress;
    m_inProgress.clear();
    for (QObject *o : inProgress) {
        if (auto *reply = qobject_cast<QNetworkReply *>(o)) {
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        } else if (auto *p = qobject_cast<QProcess *>(o)) {
            p->disconnect(this);
            p->kill();
            p->waitForFinished(1000);
            delete p;
        }
    }
}

void Notifier::wake()
{
    if (m_wakePending || m_stopping)
        return;
    m_wakePending = true;
    // A few ms later: the events of a burst of reports get their
    // notifications in one transaction.
    QTimer::singleShot(20, this, [this] {
        m_wakePending = false;
        notify();
        send();
    });
}

void Notifier::notify()
{
    // Bounded: a backlog (after a restart) is taken a few batches a turn.
    for (int tick = 0; tick < 20; ++tick) {
        const std::optional<int> made = m_base.deliveries().notifyEvents(200);
        if (!made) {
            Journal::error(u"notifications non préparées : " + m_base.base().lastError());
            return;
        }
        if (*made < 200)
            return;
    }
}

void Notifier::tick()
{
    if (m_stopping)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto silent = m_base.events().markSilentBoards(now, m_options.margin, m_startedAt);
    if (!silent) {
        Journal::error(u"cartes muettes non vérifiées : " + m_base.base().lastError());
    } else {
        for (const ServerEvent &e : *silent)
            Journal::warning(QStringLiteral("carte « %1 » muette : aucun rapport depuis le %2")
                                 .arg(e.login, frenchDate(e.lastReceived)));
    }
    if (m_rules) {
        notify();
        send();
    }
}

void Notifier::send()
{
    if (m_stopping || !m_rules)
        return;
    const int place = m_options.maxParallel - static_cast<int>(m_inProgress.size());
    if (place <= 0)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto due = m_base.deliveries().takeDue(now, m_options.timeout + 5000, place);
    if (!due) {
        Journal::error(u"notifications non lues : " + m_base.base().lastError());
        return;
    }
    for (const Notification &n : *due) {
        // Quiet hours: it waits for their end, whatever it is.
        if (const std::optional<qint64> end = m_rules->quietHoursEnd(n.rule, now)) {
            m_base.deliveries().postpone(n.id, *end);
            continue;
        }
        // A hold: sent only if the input stayed as it was.
        if (n.bit >= 0 && n.attempts == 0) {
            const std::optional<bool> changed = m_base.events().changedSince(n);
            if (!changed)
                continue; // taken: tried again once its time has passed
            if (*changed) {
                m_base.deliveries().markCancelled(n.id, now);
                continue;
            }
        }
        // Its texts, from its event.
        const std::optional<ServerEvent> e = m_base.events().event(n.event);
        if (!e) {
            Journal::error(QStringLiteral("notification %1 non lue : %2")
                               .arg(n.id)
                               .arg(m_base.base().lastError()));
            continue;
        }
        Notification composed = n;
        AlertRules::compose(*e, composed);
        if (n.channel == u"webhook")
            sendWebhook(composed);
        else
            sendEmail(composed);
    }
}

void Notifier::sendWebhook(const Notification &n)
{
    QNetworkRequest request{QUrl(n.target)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, n.type);
    request.setHeader(
        QNetworkRequest::UserAgentHeader,
        QStringLiteral("tessivo-recepteur/%1").arg(QCoreApplication::applicationVersion()));
    request.setRawHeader("X-Tessivo-Evenement", QByteArray::number(n.event));
    // A redirected POST would be sent again as a GET without its body: a
    // redirection is the hook's mistake, told as such, never followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_network.post(request, n.body.toUtf8());
    // The answer's body is read as it comes and dropped: its status
    // decides, and a hook that streams megabytes must not fill our memory.
    reply->setReadBufferSize(16 * 1024);
    m_inProgress.insert(n.id, reply);
    const auto excerpt = std::make_shared<QByteArray>();
    const auto conclude = [this, n, reply](const QString &error) {
        if (!m_inProgress.remove(n.id))
            return;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        finish(n, error);
    };
    const auto status = [reply] {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    const auto failure = [status, excerpt](QNetworkReply *r) -> QString {
        const int code = status();
        if (code >= 300 && code < 400) {
            const QString location =
                QString::fromUtf8(r->rawHeader("Location")).left(ExcerptLength);
            return QStringLiteral("réponse HTTP %1 vers « %2 » : les redirections ne sont pas "
                                  "suivies")
                .arg(code)
                .arg(Outbox::displayedTarget(location));
        }
        const QString text = QString::fromUtf8(*excerpt).simplified().left(ExcerptLength);
        return QStringLiteral("réponse HTTP %1").arg(code) +
               (text.isEmpty() ? QString() : QStringLiteral(" : ") + text);
    };
    // Once the status line is in, it decides: a 2xx is delivered, whatever
    // the body does after; anything else is a failure, with the start of
    // the body for the log.
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, status, failure, conclude] {
        const int code = status();
        if (code >= 200 && code < 300)
            conclude({});
        else if (code >= 300 && code < 400)
            conclude(failure(reply));
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply, excerpt, status, failure, conclude] {
        keepStart(*excerpt, reply->readAll());
        if (excerpt->size() >= ExcerptLength && status() > 0)
            conclude(failure(reply));
    });
    // A whole time limit, not one between bytes: a hook that trickles its
    // status line is cut all the same.
    auto *limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [this, reply, status, failure, conclude] {
        if (status() > 0)
            conclude(failure(reply));
        else
            conclude(QStringLiteral("pas de réponse en %1 s").arg(seconds(m_options.timeout)));
    });
    limit->start(static_cast<int>(std::min<qint64>(m_options.timeout, INT_MAX)));
    connect(reply, &QNetworkReply::finished, this, [reply, status, failure, conclude] {
        const int code = status();
        if (code >= 200 && code < 300)
            conclude({});
        else if (code > 0)
            conclude(failure(reply));
        else
            conclude(QStringLiteral("envoi impossible (%1)").arg(reply->errorString()));
    });
}

void Notifier::sendEmail(const Notification &n)
{
    QByteArray message;
    message += "To: " + n.target.toUtf8() + "\r\n";
    message += "Subject: " + encodedWord(n.subject) + "\r\n";
    message +=
        "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/plain; charset=utf-8\r\n";
    message += "Content-Transfer-Encoding: 8bit\r\n";
    message += "Auto-Submitted: auto-generated\r\n\r\n";
    message += n.body.toUtf8().replace("\r\n", "\n").replace("\n", "\r\n");
    QStringList arguments{QStringLiteral("-oi"), QStringLiteral("--")};
    for (const QString &a : n.target.split(u',', Qt::SkipEmptyParts))
        arguments << a.trimmed();
    auto *p = new QProcess;
    p->setProcessChannelMode(QProcess::MergedChannels);
    m_inProgress.insert(n.id, p);
    // What it prints is read as it comes: the start is kept for the log,
    // the rest dropped, however much a broken sendmail writes.
    const auto output = std::make_shared<QByteArray>();
    connect(p, &QProcess::readyReadStandardOutput, this,
            [p, output] { keepStart(*output, p->readAllStandardOutput()); });
    auto *limit = new QTimer(p);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, p, [p] {
        p->setProperty("tessivoDelai", true);
        p->kill();
    });
    const auto finished = [this, n, p](const QString &error) {
        if (!m_inProgress.remove(n.id))
            return;
        p->disconnect(this);
        p->deleteLater();
        finish(n, error);
    };
    connect(p, &QProcess::errorOccurred, this, [this, p, finished](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            finished(
                QStringLiteral("%1 ne démarre pas (%2)").arg(m_options.sendmail, p->errorString()));
    });
    connect(p, &QProcess::finished, this,
            [this, p, finished, output](int code, QProcess::ExitStatus status) {
                if (p->property("tessivoDelai").toBool())
                    return finished(QStringLiteral("%1 n'a pas fini en %2 s, arrêté")
                                        .arg(m_options.sendmail, seconds(m_options.timeout)));
                if (status == QProcess::NormalExit && code == 0)
                    return finished({});
                keepStart(*output, p->readAllStandardOutput());
                const QString text = QString::fromUtf8(*output).trimmed().left(ExcerptLength);
                finished(QStringLiteral("%1 a échoué (code %2)%3")
                             .arg(m_options.sendmail)
                             .arg(status == QProcess::NormalExit ? code : -1)
                             .arg(text.isEmpty() ? QString() : QStringLiteral(" : ") + text));
            });
    limit->start(static_cast<int>(std::min<qint64>(m_options.timeout, INT_MAX)));
    p->start(m_options.sendmail, arguments);
    p->write(message);
    p->closeWriteChannel();
}

void Notifier::finish(const Notification &n, const QString &error)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString target = Outbox::displayedTarget(n.target);
    bool ok = false;
    if (error.isEmpty()) {
        ok = m_base.deliveries().markDelivered(n.id, now);
        ++m_delivered;
        Journal::info(
            QStringLiteral("notification %1 livrée (%2 → %3)").arg(n.id).arg(n.rule, target));
    } else {
        ok = m_base.deliveries().markFailed(n, error, now, m_options.abandon);
        const bool dead = now - n.due >= m_options.abandon;
        ++m_failures;
        m_abandoned += dead ? 1 : 0;
        // A hook's body or sendmail's words, as they came: one log line.
        const QString reason = Journal::toSingleLine(error);
        if (dead)
            Journal::error(QStringLiteral("notification %1 abandonnée (%2 → %3) : %4")
                               .arg(n.id)
                               .arg(n.rule, target, reason));
        else
            Journal::warning(
                QStringLiteral("notification %1 non livrée (%2 → %3) : %4 ; nouvel essai dans %5 s")
                    .arg(n.id)
                    .arg(n.rule, target, reason, seconds(Outbox::retryDelay(n.attempts + 1))));
    }
    if (!ok)
        Journal::error(QStringLiteral("notification %1 : état non enregistré : %2")
                           .arg(n.id)
                           .arg(m_base.base().lastError()));
    // A place is free: the next due one goes now.
    QMetaObject::invokeMethod(this, &Notifier::send, Qt::QueuedConnection);
}
