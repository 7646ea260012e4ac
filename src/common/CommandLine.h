#pragma once

class QCommandLineParser;
class QCoreApplication;
class QString;

// QCommandLineParser::process(), with the refusal in French: an unknown
// option or a missing value is said on standard error and the program ends
// with code 2. --help and --version are answered and end the program.
// Without allowPositional, a word that is no option's value is refused the
// same way: "tessivo-recepteur rapports.sqlite" must not quietly run on
// another base than the one the user named.
void parseCommandLine(QCommandLineParser &parser, const QCoreApplication &application,
                      bool allowPositional = false);

// A value the program cannot use ("--port abc"): said on standard error as
// the parser's own refusals are, and the program ends with code 2.
[[noreturn]] void rejectCommandLine(const QString &message);
