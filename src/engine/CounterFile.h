#pragma once

#include <settings/Settings.h>

#include <QFile>
#include <QHash>
#include <QLockFile>
#include <QString>

#include <memory>
#include <optional>

// The counters' values kept in the state folder, by name ("IMPULSIONS_D3",
// "MARCHE_D5"; a count of pulses, milliseconds ON), in two files:
//
//  - compteurs.json, written whole to a temporary file, synced, then renamed
//    over the old one (sync()): what a report or a message may carry, since
//    it is still there after a power cut;
//  - compteurs.vif, the same rewritten in place at each count without a sync
//    (note()): one write call the kernel keeps when the process is killed,
//    cheap enough for every pulse. A power cut may leave it old or torn: it
//    carries a checksum, and a value is taken from it only when it is higher.
//
// Values of counters no longer in the settings stay in the files, so that a
// line taken out and put back goes on from where it was. One program at a
// time: the folder's compteurs.lock is held while the file is open.
class CounterFile final
{
public:
    static inline const QString FileName = QStringLiteral("compteurs.json");
    static inline const QString LiveFileName = QStringLiteral("compteurs.vif");
    static inline const QString LockFileName = QStringLiteral("compteurs.lock");

    explicit CounterFile(QString folder);
    ~CounterFile();
    CounterFile(const CounterFile &) = delete;
    CounterFile &operator=(const CounterFile &) = delete;

    // Takes the lock and reads both files. False, with the reason in
    // error(), when the folder cannot be used or another program holds it.
    bool open();
    const QString &error() const { return m_error; }
    const QString &folder() const { return m_folder; }

    // The kept value, 0 when there is none.
    qint64 value(const QString &name) const { return m_values.value(name, 0); }
    void set(const QString &name, qint64 value) { m_values.insert(name, value); }

    // Writes the values to the live file, without a sync. False when it
    // could not be written.
    bool note();
    // Writes the values for good (temporary file, sync, rename, the folder
    // synced), and to the live file. False, with the reason in error(), when
    // they could not be.
    bool sync();

    // Sets a counter to a meter's own reading, as the wire carries it
    // (pulses, seconds ON), when the meter is fitted: the one way a value
    // goes down. Returns the value before, as the wire carried it; none,
    // with the reason in *error, when the folder cannot be used (another
    // program counting in it, the service running, among others).
    static std::optional<qint64> setOnWire(const QString &folder, const Settings::Counter &counter,
                                           qint64 value, QString *error);

    // The values as compact JSON, the bytes QJsonDocument gives (its keys in
    // order), made by hand where every name is of ASCII letters, digits and
    // underscores, as the counters' own are: the live file is written at
    // each change, and building a QJsonObject and its text for it was a
    // fifth of a reporting service's instructions. Other names (a file
    // edited by hand) go through QJsonDocument.
    static QByteArray compactJson(const QHash<QString, qint64> &values);

private:
    QByteArray content() const;
    void take(const QByteArray &bytes, bool checked);

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QFile m_live;
    QHash<QString, qint64> m_values;
    QString m_error;
};
