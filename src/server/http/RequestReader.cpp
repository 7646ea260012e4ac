#include <server/http/RequestReader.h>

RequestReader::Etat RequestReader::refuser(int code, const QString &raison)
{
    m_code = code;
    m_raison = raison;
    m_tampon.clear();
    return m_etat = Etat::Erreur;
}

RequestReader::Etat RequestReader::ajouter(QByteArrayView donnees)
{
    if (m_etat != Etat::Incomplet)
        return m_etat;
    if (m_debutCorps < 0) {
        // The headers end at an empty line. Lines may end in a bare LF as
        // well as CRLF (RFC 9112 lets a server accept it, and hand-typed
        // requests do it). Search only the new bytes and the two before.
        qsizetype i = qMax<qsizetype>(0, m_tampon.size() - 2);
        m_tampon += donnees;
        qsizetype fin = -1;
        qsizetype debutCorps = -1;
        while ((i = m_tampon.indexOf('\n', i)) >= 0) {
            if (m_tampon.size() > i + 1 && m_tampon.at(i + 1) == '\n') {
                fin = i;
                debutCorps = i + 2;
                break;
            }
            if (m_tampon.size() > i + 2 && m_tampon.at(i + 1) == '\r' &&
                m_tampon.at(i + 2) == '\n') {
                fin = i;
                debutCorps = i + 3;
                break;
            }
            ++i;
        }
        if (fin < 0 || debutCorps > maxEntetes) {
            if (m_tampon.size() > maxEntetes || fin >= 0)
                return refuser(431, QStringLiteral("en-têtes trop longs"));
            return m_etat;
        }
        if (lireEntetes(fin, debutCorps) == Etat::Erreur)
            return m_etat;
    } else {
        m_tampon += donnees;
    }
    if (m_tampon.size() - m_debutCorps < m_attendu)
        return m_etat;
    // Whatever follows the body (a pipelined request) is ignored: every
    // answer closes the connection.
    m_requete.corps = m_tampon.mid(m_debutCorps, m_attendu);
    m_tampon.clear();
    return m_etat = Etat::Complet;
}

RequestReader::Etat RequestReader::lireEntetes(qsizetype fin, qsizetype debutCorps)
{
    QList<QByteArray> lignes = m_tampon.left(fin + 1).split('\n');
    lignes.removeLast(); // after the last line's end
    QByteArray premiere = lignes.value(0);
    if (premiere.endsWith('\r'))
        premiere.chop(1);
    const QList<QByteArray> mots = premiere.split(' ');
    if (mots.size() != 3 || mots[0].isEmpty() || mots[1].isEmpty() ||
        (mots[2] != "HTTP/1.0" && mots[2] != "HTTP/1.1"))
        return refuser(400, QStringLiteral("ligne de requête illisible"));
    for (const char c : mots[0]) {
        if (c < 'A' || c > 'Z')
            return refuser(400, QStringLiteral("méthode illisible"));
    }
    m_requete.methode = mots[0];
    m_requete.cible = mots[1];
    m_requete.version = mots[2];
    for (qsizetype i = 1; i < lignes.size(); ++i) {
        QByteArray ligne = lignes[i];
        if (ligne.endsWith('\r'))
            ligne.chop(1);
        if (ligne.contains('\r'))
            return refuser(400, QStringLiteral("retour chariot seul dans un en-tête"));
        const qsizetype deuxPoints = ligne.indexOf(':');
        if (deuxPoints <= 0 || ligne.left(deuxPoints).contains(' ') ||
            ligne.left(deuxPoints).contains('\t'))
            return refuser(400, QStringLiteral("en-tête illisible"));
        m_requete.entetes.append({ligne.left(deuxPoints), ligne.mid(deuxPoints + 1).trimmed()});
    }
    // Likewise two Hosts: which one names the site is in doubt, and the
    // history's Host check must read the one a proxy in front checked.
    qsizetype hotes = 0;
    for (const auto &entete : std::as_const(m_requete.entetes)) {
        if (entete.first.compare("Host", Qt::CaseInsensitive) == 0 && ++hotes > 1)
            return refuser(400, QStringLiteral("plusieurs Host"));
    }
    if (!m_requete.entete("Transfer-Encoding").isEmpty())
        return refuser(501, QStringLiteral("Transfer-Encoding non pris en charge"));
    const QByteArray longueur = m_requete.entete("Content-Length");
    // Two lengths that differ leave the body's end in doubt: a proxy in
    // front may read another request than ours, so neither is trusted.
    for (const auto &[cle, valeur] : std::as_const(m_requete.entetes)) {
        if (cle.compare("Content-Length", Qt::CaseInsensitive) == 0 && valeur != longueur)
            return refuser(400, QStringLiteral("plusieurs Content-Length différents"));
    }
    if (!longueur.isEmpty()) {
        bool ok = false;
        const qlonglong n = longueur.toLongLong(&ok);
        if (!ok || n < 0 || longueur.front() == '+' || longueur.front() == '-')
            return refuser(400, QStringLiteral("Content-Length illisible"));
        if (n > maxCorps)
            return refuser(413,
                           QStringLiteral("corps trop long (%1 octets au plus)").arg(maxCorps));
        m_attendu = n;
    } else if (m_requete.methode == "POST") {
        return refuser(411, QStringLiteral("Content-Length manquant"));
    }
    m_debutCorps = debutCorps;
    return m_etat;
}
