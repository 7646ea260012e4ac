#pragma once

#include <QString>

class TForm1;

// The settings file Parametrage.ini and its six keys.
namespace Parametres {

inline const QString NomFichier = QStringLiteral("Parametrage.ini");
inline const QString AdresseParDefaut =
    QStringLiteral("http://www.corvane.fr/~corvane/mesures/Tessivo.php");

// Beside the program file (from the running executable's real path, not the
// working folder) when that folder already holds the file, or is writable and
// not an installed copy's; otherwise in the user's configuration folder
// (~/.config/Tessivo), so that an installed copy keeps settings per user.
QString chemin();

// Fills the six controls from the file, in order; a missing file, section or
// key gives its default. Also reads the optional port devices COM1..COM9.
// Raises Erreur when the period does not convert: the keys before it are
// loaded, the address is not. Returns normally when every key was loaded.
void charger(TForm1 &fenetre, const QString &chemin);

// Writes the six keys from the controls, keeping everything else in the file.
// The address is left as stored when garderAdresse is set. Raises
// Erreur("Impossible d'écrire dans <chemin>") when the file cannot be written;
// the old file is then untouched.
void enregistrer(const TForm1 &fenetre, const QString &chemin, bool garderAdresse);

} // namespace Parametres
