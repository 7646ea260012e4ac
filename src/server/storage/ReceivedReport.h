#pragma once

#include <QDate>
#include <QJsonObject>
#include <QString>
#include <QTime>
#include <array>
#include <optional>

struct HttpRequest;

// One report as the sender posts it: LOGIN and PASS in the address's query,
// the rest in the body, nothing escaped.
struct ReceivedReport
{
    QString login;
    QString pass;
    std::optional<int> valdec; // empty when the window had no value yet
    QString date;              // as sent: "yyyy-MM-dd HH:mm:ss", the sender's local time
    qint64 instant = 0;        // that date read in the receiver's time zone, in ms; for a
                               // change report, INSTANT's exact time instead
    qint64 period = 0;         // UPDATE
    qint64 number = 0;
    qint64 received = 0; // when it arrived, ms since the epoch (UTC)
    QString address;     // the sender's address
    // A change report's two fields: how many changes it stands for, and
    // INSTANT's UTC offset in seconds (its time is in instant). Both empty
    // for a periodic report, or one from a sender that does not send them.
    std::optional<qint64> change;
    std::optional<int> instantOffset;
    QString instantAsSent; // INSTANT's bytes as sent, still percent-encoded
    // The board's counters, per input D0..D7, when it sends them: how many
    // times the input went from OFF to ON (IMPULSIONS_Dn), and how many
    // whole seconds it was ON (MARCHE_Dn). Each only grows, but for a meter
    // replaced or set by hand.
    std::array<std::optional<qint64>, 8> pulses;
    std::array<std::optional<qint64>, 8> onTime;

    bool isChange() const { return change.has_value(); }
    // INSTANT again, "2026-12-12T14:03:07.120+01:00"; empty for a periodic report.
    QString instantIso() const;

    // The body as read, in the sender's form ("VALDEC=165&DATE=...&UPDATE=60&NUMERO=3",
    // then "&CHANGEMENT=1&INSTANT=..." for a change report, then the
    // counters sent, IMPULSIONS_D0..D7 and MARCHE_D0..D7): a report is the
    // same as a stored one only when this matches too.
    QString bodyAsRead() const;
    // "NUMERO;VALDEC;DATE;UPDATE;LOGIN", the CSV copy's line.
    QString csvLine() const;
};

// The longest LOGIN, in bytes of UTF-8: a name, not a file (each is kept
// in the base with every report).
constexpr qsizetype maxLogin = 255;

// The largest NUMERO and UPDATE: 2^53 - 1, the last whole number a JSON
// reader (the page) holds exactly.
constexpr qint64 MaxNumber = (qint64(1) << 53) - 1;

// A wall time of the receiver's zone as an instant in ms. A time the clock
// skipped (spring forward) is read with the offset from before the change,
// so 02:30 on a night that jumps from 02:00 to 03:00 is 03:30; a time the
// clock showed twice (fall back) is its first occurrence.
qint64 localInstant(QDate day, QTime hour);
// The receiver's offset from UTC at an instant, in seconds.
int localOffset(qint64 instant);
// The receiver's zone for the page, which shows every time in it:
// {"nom": "Europe/Paris", "decalages": [[ms, seconds], ...]}, the offset at
// debut then each change before fin.
QJsonObject localZone(qint64 start, qint64 end);

// Reads "2026-12-12T14:03:07.120+01:00" (fraction of a second optional, 1 to
// 9 digits, kept to the ms; offset "Z" or +HH:MM / -HH:MM, at most 14:00, the widest any zone
// uses): the instant in ms and the offset in seconds. False when not well-formed or not a real date
// of the years 1 to 9999.
bool readIsoInstant(const QString &text, qint64 &instant, int &offset);

// "A=1&B=2" with no percent-decoding: the first '=' splits name and value;
// the value's bytes are UTF-8 when valid, else Windows-1252.
QString field(QByteArrayView text, QByteArrayView name, bool *present = nullptr);

// Reads a report from a POST. Returns why it is refused (French), or empty.
QString readReport(const HttpRequest &request, ReceivedReport &r);
