#pragma once

class QCommandLineParser;
class QCoreApplication;

// QCommandLineParser::process(), with the refusal in French: an unknown
// option or a missing value is said on standard error and the program ends
// with code 2. --help and --version are answered and end the program.
void lireLigneDeCommande(QCommandLineParser &parseur, const QCoreApplication &application);
