#include "ui/secret_field.hpp"

#include <QByteArray>
#include <QSignalBlocker>
#include <QString>
#include <algorithm>

namespace tavro::ui {

namespace {

// Undo entries the history holds room for from the start. The history is a vector: growing it
// would free its old storage with the characters still in it.
constexpr qsizetype kHistoryReserve = 512;
// The most undo entries a wipe overwrites.
constexpr qsizetype kHistoryCap = qsizetype{1} << 16;

// Overwrites the whole storage of a QString in place with zeros, free space included, without
// detaching: every QString sharing that storage (the field's own copy among them) sees the zeros.
void overwriteShared(QString& text) noexcept {
    QString::DataPointer& d = text.data_ptr();
    if (!d.isMutable()) return;  // static text, never typed input
    util::WipeMemory(d.data() - d.freeSpaceAtBegin(),
                     static_cast<std::size_t>(d.constAllocatedCapacity()) * sizeof(QChar));
}

}  // namespace

SecretField::SecretField(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setContextMenuPolicy(Qt::NoContextMenu);
    {
        // Grows the undo history to its reserve with entries that hold only zeros. Emptying the
        // history later keeps that storage.
        const QSignalBlocker quiet(this);
        insert(QString(kHistoryReserve, u'0'));
        resetStorage();
    }
    QObject::connect(this, &QLineEdit::textEdited, this,
                     [this](const QString& text) { noteEdit(text); });
}

SecretField::~SecretField() {
    Wipe();
}

QVariant SecretField::inputMethodQuery(Qt::InputMethodQuery query) const {
    return inputMethodQuery(query, QVariant());
}

QVariant SecretField::inputMethodQuery(Qt::InputMethodQuery query, QVariant argument) const {
    const QString masked = displayText();
    const int cursor = cursorPosition();
    switch (query) {
        case Qt::ImSurroundingText:
            return masked;
        case Qt::ImTextBeforeCursor:
            return masked.left(cursor);
        case Qt::ImTextAfterCursor:
            return masked.mid(cursor);
        case Qt::ImCurrentSelection:
            return selectionLength() > 0 ? masked.mid(selectionStart(), selectionLength())
                                         : QString();
        default:
            break;
    }
    QVariant answer = QLineEdit::inputMethodQuery(query, std::move(argument));
    // Any other answer that is text could be the text itself.
    if (answer.typeId() == QMetaType::QString) return masked;
    return answer;
}

util::SecretBuffer SecretField::Utf8() const {
    // text() shares the field's own storage, so reading it makes no further copy.
    QByteArray utf8 = text().toUtf8();
    util::SecretBuffer out(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                           static_cast<std::size_t>(utf8.size()));
    util::WipeMemory(utf8.data(), static_cast<std::size_t>(utf8.capacity()));
    return out;
}

void SecretField::noteEdit(const QString& text) {
    // One edit adds at most one entry per removed and per inserted character, plus a selection
    // and a separator entry.
    historyBound_ = std::min(kHistoryCap, historyBound_ + lastLength_ + text.size() + 2);
    lastLength_ = text.size();
}

void SecretField::resetStorage() {
    // QLineEdit cuts every insert at maxLength. To make room at one end QString moves its text
    // within its storage while the text fills less than a third of it (room at the start) or two
    // thirds (at the end), and takes new storage otherwise; with room for three times the most
    // the field holds it never has to, whatever is typed, pasted or dropped, and wherever.
    QString fresh;
    fresh.reserve(3 * qsizetype{maxLength()});
    setText(fresh);
}

void SecretField::Wipe() {
    const QSignalBlocker quiet(this);
    qsizetype length = 0;
    {
        // Shares the field's storage, so the field's own text is overwritten, not a copy.
        QString held = text();
        length = held.size();
        overwriteShared(held);
    }
    // setText also empties the undo history, in which Qt keeps every edit with its characters
    // (password mode only hides undo). The emptied history keeps its storage and fills it again
    // from the start, so inserting and removing as many zeros as it has had entries overwrites
    // the old ones.
    setText(QString(length, u'0'));
    insert(QString(historyBound_, u'0'));
    clear();
    resetStorage();
    historyBound_ = 0;
    lastLength_ = 0;
}

}  // namespace tavro::ui
