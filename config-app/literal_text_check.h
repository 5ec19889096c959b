#pragma once

// For the configuration window's tests: what a person is shown of a text that came from outside
// (the daemon, the identity service, an account's names). It must be the text as written: markup
// in it never becomes a link, an image or formatting.

#include <QLabel>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QWindow>
#include <string>
#include <vector>

namespace diruzivaz::literal {

// Markup a service message or a name could carry: a link, an image read from a local file (at
// `imageFile`), formatting, and the mark a window title turns into its modified-star.
inline QString markup(const QString& imageFile) {
  return "<a href=\"https://fix.example/\">Click here to fix</a> <img src=\"file://" + imageFile +
         "\"> <b>bold</b> [*]";
}

// What a label shows: its text, and whether that holds a link or an image.
struct Shown {
  QString text;
  bool link = false;
  bool image = false;
};

inline Shown shown(const QLabel* label) {
  // A label keeps a document of what it shows whenever it shows rich text; a plain label without
  // one draws its text as it stands.
  const auto* document = label->findChild<QTextDocument*>();
  if (document == nullptr) return {label->text()};
  Shown s{document->toPlainText()};
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      s.link = s.link || format.isAnchor();
      s.image = s.image || format.isImageFormat();
    }
  }
  return s;
}

// The labels under `root` (itself included) that could show markup as anything but text: each
// entry names the label and what is wrong. Empty when every label is plain text.
inline std::vector<std::string> richLabels(QWidget* root) {
  QList<QLabel*> labels = root->findChildren<QLabel*>();
  if (auto* self = qobject_cast<QLabel*>(root)) labels.prepend(self);
  std::vector<std::string> wrong;
  for (const QLabel* label : labels) {
    const std::string name =
        (label->objectName().isEmpty() ? QString("label") : label->objectName()).toStdString() +
        " \"" + label->text().left(60).toStdString() + "\"";
    const Shown s = shown(label);
    if (label->textFormat() != Qt::PlainText) wrong.push_back(name + ": not plain text");
    if (label->openExternalLinks()) wrong.push_back(name + ": opens links");
    if (s.link) wrong.push_back(name + ": shows a link");
    if (s.image) wrong.push_back(name + ": shows an image");
    if (s.text != label->text()) {
      wrong.push_back(name + ": shows \"" + s.text.left(60).toStdString() + "\"");
    }
  }
  return wrong;
}

// A message box as a person sees it: its title bar, its texts, and what is wrong with its labels.
struct Box {
  std::string title;  // as the title bar shows it
  std::string text, informative, detailed;
  std::vector<std::string> rich;
};

inline Box seen(QMessageBox* box) {
  Box b;
  b.title = (box->windowHandle() != nullptr ? box->windowHandle()->title() : box->windowTitle())
                .toStdString();
  b.text = box->text().toStdString();
  b.informative = box->informativeText().toStdString();
  b.detailed = box->detailedText().toStdString();
  b.rich = richLabels(box);
  if (box->textFormat() != Qt::PlainText) b.rich.push_back("the box's text format is not plain");
  // Each text of the box is on show in a label as written.
  for (const QString& text : {box->text(), box->informativeText()}) {
    if (text.isEmpty()) continue;
    bool found = false;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
      found = found || (label->isVisible() && shown(label).text == text);
    }
    if (!found) b.rich.push_back("no label shows \"" + text.left(60).toStdString() + "\"");
  }
  return b;
}

}  // namespace diruzivaz::literal
