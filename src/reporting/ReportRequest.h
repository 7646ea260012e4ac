#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>

#include <optional>

// The report's wire format: how the address splits, and the request's bytes.
namespace ReportRequest {

inline const QString NullAddressMessage = QStringLiteral("Adresse distante nulle");
inline const QString ConnectionFailedMessage = QStringLiteral("Connexion échoué");

struct Address
{
    QString host; // without the port, nor the brackets of an IPv6 literal
    quint16 port = 80;
    QString target; // from the "/" after the host to the end
    bool tls = false;
};

// The address as typed, with its line breaks dropped: a raw CR or LF would
// let the address inject header lines into the request.
QString withoutLineBreaks(QString address);

// "&LOGIN=" + login + "&PASS=" + password + "&ACTION=ECRITURE".
QString request(const QString &login, const QString &password);

// address + "?" + query; the "?" is added even when the address holds one.
QString requestAddress(const QString &address, const QString &request);

// Where a report goes and under which name, as the settings in force give them.
struct Access
{
    QString address;
    QString login;
    QString password;
};

// The request address of every report, sent at once or kept and sent later:
// the address, "?" and the query, with every line break dropped from the
// three. A settings file may hold a bare CR in a value, and a line break
// would split the request line.
QString reportAddress(const Access &access);

// VALDEC for the byte read: in decimal, empty before the first cycle.
QString valdec(std::optional<quint8> value);

// "yyyy-MM-dd HH:mm:ss", from the date read first and the time read after it.
QString timestamp(QDate date, QTime hour);

// "VALDEC=...&DATE=...&UPDATE=...&NUMERO=...", in UTF-8, nothing escaped.
QByteArray body(const QString &valdec, const QString &timestamp, qint32 period, qint32 number);

// A moment as ISO 8601 with milliseconds and the offset from UTC, in the
// moment's own time zone: "2026-12-12T14:03:07.120+01:00". Unlike DATE it
// names one moment even when the clock goes back an hour.
QString instant(const QDateTime &moment);

// What a change report adds after the four fields:
// "&CHANGEMENT=<n>&INSTANT=<instant>", the instant encoded as a form value
// (its "+" as "%2B", which a server would otherwise read as a space).
QByteArray changeFields(qint32 changes, const QString &instant);

// What a report adds after its other fields when counters are set: one
// "&<name>=<value>" each, in the order given ("&IMPULSIONS_D3=1234&MARCHE_D5=86400").
QByteArray counterFields(const QList<QString> &names, const QList<qint64> &values);

// Splits a request address; the host may be an IPv6 literal in brackets
// ([::1] or [::1]:8080). Raises Error with "Adresse distante nulle" when
// there is no host or no "/" after it (the query would otherwise be looked up
// as part of the host name) or the brackets hold no IPv6 address, and with
// "'x' n'est pas une valeur entière correcte" for a port text that is not a
// number.
Address parseAddress(const QString &requestAddress);

// The request, byte for byte: seven header lines ended by CR LF, then the
// body. The Host line names the host without its port, an IPv6 literal in
// brackets.
QByteArray httpRequest(const Address &address, const QByteArray &body);

} // namespace ReportRequest
