#include "language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <memory>

namespace tavrel {

namespace {

std::unique_ptr<QTranslator> installed;
// Qt's own texts (file dialogs, message box buttons) in the console's language.
std::unique_ptr<QTranslator> installed_qt;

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
  if (language != "en") {
    // Qt's Japanese texts come with Debian's Qt translations; without them Qt's dialogs keep
    // their English buttons and the console's own texts are Japanese all the same.
    auto qt = std::make_unique<QTranslator>();
    if (qt->load("qtbase_" + language, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(qt.get());
      installed_qt = std::move(qt);
    }
    return true;
  }
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(":/i18n/tavrel_en.qm")) return false;
  QCoreApplication::installTranslator(translator.get());
  installed = std::move(translator);
  return true;
}

void RemoveTranslation() {
  for (std::unique_ptr<QTranslator>* t : {&installed, &installed_qt}) {
    if (!*t) continue;
    QCoreApplication::removeTranslator(t->get());
    t->reset();
  }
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
