// The language of the console's texts. The Japanese texts are the source texts; an English
// translation is built from tavrel_en.ts into the program.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace tavrel {

// The language of the console's texts: "en" or "ja". `lang_option` is the value of --lang
// (empty when not given); `getenv` looks up LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that
// order. Japanese, C, POSIX or nothing set gives "ja"; any other language "en", the only
// translation.
QString ChooseLanguage(const QString& lang_option,
                       const std::function<const char*(const char*)>& getenv);

// Installs the translation of `language` ("en") into the application; "ja" installs none of
// the console's texts, the Japanese texts being the source texts, but Qt's own Japanese texts
// (its dialogs' buttons and labels) where Qt's translations are installed. Returns false if the
// English translation could not be loaded.
bool InstallTranslation(const QString& language);

// Removes the translations InstallTranslation installed, if any.
void RemoveTranslation();

// The --lang value of a command line, or an empty string. Accepts "--lang X" and "--lang=X".
QString LangOption(const QStringList& arguments);

}  // namespace tavrel
