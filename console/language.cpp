#include "language.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTranslator>
#include <memory>

namespace tavrel {

namespace {

std::unique_ptr<QTranslator> installed;

}  // namespace

QString ChooseLanguage(const QString& lang_option,
                       const std::function<const char*(const char*)>& getenv) {
  QString name = lang_option;
  if (name.isEmpty()) {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = getenv(variable);
      if (value != nullptr && *value != '\0') {
        name = QString::fromUtf8(value);
        break;
      }
    }
  }
  // "en_US.UTF-8", "en:ja", "ja_JP" and "C.UTF-8" name their language before any of these.
  const qsizetype end = name.indexOf(QRegularExpression("[_.@:-]"));
  const QString tag = (end < 0 ? name : name.left(end)).toLower();
  if (tag.isEmpty() || tag == "ja" || tag == "c" || tag == "posix") return "ja";
  return "en";
}

bool InstallTranslation(const QString& language) {
  RemoveTranslation();
  if (language != "en") return true;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(":/i18n/tavrel_en.qm")) return false;
  QCoreApplication::installTranslator(translator.get());
  installed = std::move(translator);
  return true;
}

void RemoveTranslation() {
  if (!installed) return;
  QCoreApplication::removeTranslator(installed.get());
  installed.reset();
}

QString LangOption(const QStringList& arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == "--lang" && i + 1 < arguments.size()) return arguments[i + 1];
    if (a.startsWith("--lang=")) return a.mid(7);
  }
  return {};
}

}  // namespace tavrel
