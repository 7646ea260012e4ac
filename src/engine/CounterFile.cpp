#include "CounterFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// The live file's first line: the checksum of the JSON, a space, the JSON.
QByteArray withChecksum(const QByteArray &json)
{
    return QByteArray::number(qChecksum(json), 16).rightJustified(4, '0') + ' ' + json + '\n';
}

// Syncs what fd holds, or the folder's entries for a folder. QSaveFile's own
// sync ignores its errors, and the rename is only durable once the folder is
// synced too.
bool syncFd([[maybe_unused]] int fd)
{
#ifdef Q_OS_UNIX
    return ::fsync(fd) == 0;
#else
    return true;
#endif
}

bool syncFolder([[maybe_unused]] const QString &folder)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
#else
    return true;
#endif
}

// Run as root (the counter set by hand while the service is stopped), the
// files written go to the folder's owner, the user the service runs as,
// who must write them again.
void giveToFolderOwner([[maybe_unused]] const QString &folder)
{
#ifdef Q_OS_UNIX
    if (::geteuid() != 0)
        return;
    const QFileInfo dir(folder);
    for (const QString &name : {CounterFile::FileName, CounterFile::LiveFileName}) {
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(name));
        // A file left to root is said by the service when it cannot open it.
        [[maybe_unused]] const int rc = ::chown(path.constData(), dir.ownerId(), dir.groupId());
    }
#endif
}

} // namespace

CounterFile::CounterFile(QString folder)
    : m_folder(std::move(folder))
{}

CounterFile::~CounterFile() = default;

bool CounterFile::open()
{
    const QDir dir(m_folder);
    if (!QDir().mkpath(m_folder)) {
        m_error = u"Impossible de créer le dossier des compteurs " + m_folder;
        return false;
    }
    m_lock = std::make_unique<QLockFile>(dir.filePath(LockFileName));
    // Never stale by age: only a holder that is gone frees it.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        qint64 pid = 0;
        QString host, app;
        m_lock->getLockInfo(&pid, &host, &app);
        m_error = m_lock->error() == QLockFile::LockFailedError
                      ? QStringLiteral("Les compteurs de %1 sont tenus par un autre programme "
                                       "(%2, pid %3)")
                            .arg(QDir::toNativeSeparators(m_folder), app)
                            .arg(pid)
                      : u"Impossible de verrouiller les compteurs de " +
                            QDir::toNativeSeparators(m_folder);
        m_lock.reset();
        return false;
    }
    QFile kept(dir.filePath(FileName));
    if (kept.open(QIODevice::ReadOnly))
        take(kept.readAll(), false);
    m_live.setFileName(dir.filePath(LiveFileName));
    if (!m_live.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        m_error = u"Impossible d'ouvrir " + QDir::toNativeSeparators(m_live.fileName()) + u" : " +
                  m_live.errorString();
        m_lock.reset();
        return false;
    }
    take(m_live.readAll(), true);
    return true;
}

void CounterFile::take(const QByteArray &bytes, bool checked)
{
    QByteArray json = bytes;
    if (checked) {
        const qsizetype space = bytes.indexOf(' ');
        const qsizetype end = bytes.indexOf('\n');
        if (space != 4 || end < space)
            return;
        json = bytes.mid(space + 1, end - space - 1);
        bool ok = false;
        if (bytes.left(4).toUInt(&ok, 16) != qChecksum(json) || !ok)
            return;
    }
    const QJsonObject values = QJsonDocument::fromJson(json).object();
    for (auto i = values.begin(); i != values.end(); ++i) {
        // A count never goes back: of two files, the higher value is the
        // later one (the live file is either newer or, after a power cut,
        // older than the synced one).
        const qint64 v = i.value().toInteger(-1);
        if (v >= 0 && v > m_values.value(i.key(), -1))
            m_values.insert(i.key(), v);
    }
}

QByteArray CounterFile::compactJson(const QHash<QString, qint64> &values)
{
    const auto plain = [](const QString &name) {
        return std::all_of(name.begin(), name.end(), [](QChar c) {
            return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'_');
        });
    };
    QList<QString> names = values.keys();
    if (!std::all_of(names.begin(), names.end(), plain)) {
        QJsonObject object;
        for (auto i = values.begin(); i != values.end(); ++i)
            object.insert(i.key(), i.value());
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
    // ASCII names sort as QJsonObject sorts its keys.
    std::sort(names.begin(), names.end());
    QByteArray json;
    json.reserve(2 + names.size() * 32);
    json += '{';
    for (const QString &name : names) {
        if (json.size() > 1)
            json += ',';
        json += '"';
        json += name.toLatin1();
        json += "\":";
        json += QByteArray::number(values.value(name));
    }
    json += '}';
    return json;
}

QByteArray CounterFile::content() const
{
    return compactJson(m_values);
}

bool CounterFile::note()
{
    if (!m_live.isOpen())
        return false;
    QByteArray bytes = withChecksum(content());
    // Written over the old content, never cut short: a shorter line is
    // padded, so that no write leaves the file empty, even for a moment.
    if (bytes.size() < m_live.size())
        bytes.append(m_live.size() - bytes.size(), ' ');
    return m_live.seek(0) && m_live.write(bytes) == bytes.size();
}

bool CounterFile::sync()
{
    const QString path = QDir(m_folder).filePath(FileName);
    QSaveFile f(path);
    const QByteArray bytes = content() + '\n';
    const bool ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush() &&
                    syncFd(f.handle()) && f.commit() && syncFolder(m_folder);
    if (!ok) {
        m_error = u"Impossible d'enregistrer les compteurs dans " + QDir::toNativeSeparators(path) +
                  u" : " + f.errorString();
        f.cancelWriting();
        return false;
    }
    note();
    return true;
}

std::optional<qint64> CounterFile::setOnWire(const QString &folder,
                                             const Settings::Counter &counter, qint64 value,
                                             QString *error)
{
    // Time ON is kept in milliseconds.
    const qint64 scale = counter.kind == Settings::Counter::Kind::OnTime ? 1000 : 1;
    CounterFile file(folder);
    if (!file.open()) {
        *error = file.error();
        return std::nullopt;
    }
    const qint64 before = file.value(counter.name()) / scale;
    file.set(counter.name(), value * scale);
    if (!file.sync()) {
        *error = file.error();
        return std::nullopt;
    }
    giveToFolderOwner(folder);
    return before;
}
