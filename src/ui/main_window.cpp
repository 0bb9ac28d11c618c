// Placeholder until the main window lands.
#include "ui/main_window.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace tavro::ui {

namespace {
class Placeholder final : public View {
  public:
    void Run(Window&, QWidget& host) override {
        auto* layout = new QVBoxLayout(&host);
        layout->addWidget(new QLabel(QStringLiteral("Тоон гарын үсэг")));
    }
};
}  // namespace

std::shared_ptr<View> NewMainWindow(PkService&, Application&, DeviceListView&) {
    return std::make_shared<Placeholder>();
}

}  // namespace tavro::ui
