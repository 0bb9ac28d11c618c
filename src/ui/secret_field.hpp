#pragma once
// The masked field of every PIN and PUK. Its clear text stays inside the field: input methods
// are answered with the mask, the text is read out as UTF-8 that is wiped after use, and wiping
// overwrites the text's storage and the field's undo history in place.

#include <QLineEdit>
#include <QVariant>

#include "util/secret.hpp"

namespace tavro::ui {

class SecretField final : public QLineEdit {
    Q_OBJECT

  public:
    explicit SecretField(QWidget* parent = nullptr);
    ~SecretField() override;
    SecretField(const SecretField&) = delete;
    SecretField& operator=(const SecretField&) = delete;

    // Input methods learn only the mask, whichever way they ask: through a query event, this
    // virtual, or the invokable that QInputMethod::queryFocusObject calls by name.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    Q_INVOKABLE QVariant inputMethodQuery(Qt::InputMethodQuery query, QVariant argument) const;

    // The typed text as UTF-8. The conversion buffer is wiped; the result wipes itself.
    util::SecretBuffer Utf8() const;
    // Overwrites the text and the undo history in place, then empties the field.
    void Wipe();

  private:
    void noteEdit(const QString& text);
    // Gives the field an empty text with room enough for its maxLength (left at QLineEdit's
    // default), so no edit moves the text into a new buffer and leaves the old one behind.
    void resetStorage();

    // Upper bound of the undo entries written since the last wipe (see Wipe).
    qsizetype historyBound_ = 0;
    qsizetype lastLength_ = 0;
};

}  // namespace tavro::ui
