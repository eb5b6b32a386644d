#pragma once

class QCoreApplication;
class QTranslator;

namespace rodirazid {

// Loads Qt's own Russian texts (context menus, standard buttons), as the program's own texts
// are Russian whatever the locale. Returns the installed translator (owned by `app`), or
// null when the texts are not installed (Debian package qt6-translations-l10n): Qt's texts
// then stay English. Main thread, once.
QTranslator* InstallQtTranslations(QCoreApplication& app);

}  // namespace rodirazid
