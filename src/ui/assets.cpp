#include "ui/assets.hpp"

#include <QFile>

namespace tavro::ui {

QByteArray windowIconPng() {
    // Compiled in by the build; opening it cannot fail unless the resource was left out.
    QFile file(QStringLiteral(":/tavro/windowicon.png"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

}  // namespace tavro::ui
