#include "StrToInt.h"

#include "Erreur.h"

namespace {

int valeurChiffre(QChar c, int base)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= u'0' && u <= u'9')
        v = u - u'0';
    else if (u >= u'a' && u <= u'f')
        v = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        v = u - u'A' + 10;
    return v < base ? v : -1;
}

} // namespace

std::optional<qint32> lireEntier(QStringView texte)
{
    QStringView reste = texte;
    bool negatif = false;
    int base = 10;

    if (reste.startsWith(u'+') || reste.startsWith(u'-')) {
        negatif = reste.front() == u'-';
        reste = reste.mid(1);
    } else if (reste.startsWith(u'$') || reste.startsWith(u'x') || reste.startsWith(u'X')) {
        base = 16;
        reste = reste.mid(1);
    } else if (reste.startsWith(u"0x") || reste.startsWith(u"0X")) {
        base = 16;
        reste = reste.mid(2);
    }
    if (reste.isEmpty())
        return std::nullopt;

    // Accumulate in 64 bits and stop as soon as the magnitude leaves the
    // 32-bit range, so a long run of digits cannot overflow.
    const qint64 limite = negatif ? qint64{2147483648} : qint64{2147483647};
    qint64 valeur = 0;
    for (const QChar c : reste) {
        const int chiffre = valeurChiffre(c, base);
        if (chiffre < 0)
            return std::nullopt;
        valeur = valeur * base + chiffre;
        if (valeur > limite)
            return std::nullopt;
    }
    return static_cast<qint32>(negatif ? -valeur : valeur);
}

QString messageValeurIncorrecte(QStringView texte)
{
    return QStringLiteral("'%1' n'est pas une valeur entière correcte").arg(texte);
}

qint32 StrToInt(QStringView texte)
{
    if (const auto valeur = lireEntier(texte))
        return *valeur;
    throw Erreur(messageValeurIncorrecte(texte));
}
