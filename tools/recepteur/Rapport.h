#pragma once

#include <QString>
#include <optional>

struct RequeteHttp;

// One report as the sender posts it: LOGIN and PASS in the address's query,
// the rest in the body, nothing escaped.
struct Rapport
{
    QString login;
    QString pass;
    std::optional<int> valdec; // empty when the window had no value yet
    QString date;              // as sent: "yyyy-MM-dd HH:mm:ss", the sender's local time
    qint64 instant = 0;        // that date read in the receiver's time zone, in ms
    qint64 periode = 0;        // UPDATE
    qint64 numero = 0;
    qint64 recu = 0; // when it arrived, ms since the epoch (UTC)
    QString adresse; // the sender's address

    // "NUMERO;VALDEC;DATE;UPDATE;LOGIN", the CSV export's line.
    QString ligneCsv() const;
};

// "A=1&B=2" with no decoding: the first '=' splits name and value.
QString champ(QByteArrayView texte, QByteArrayView nom, bool *present = nullptr);

// Reads a report from a POST. Returns why it is refused (French), or empty.
QString lireRapport(const RequeteHttp &requete, Rapport &r);
