#pragma once
// The about window: the program's version, a newer release when one is published, the platform,
// the log file and the configuration file, and buttons that open their folders.

#include <QPointer>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cert/details.hpp"
#include "ui/window.hpp"

namespace tavro {
class PkService;
}

namespace tavro::ui {

// The rows are fixed when the window is made: a release published while it is open does not
// appear in it.
class aboutWindow final : public View {
  public:
    explicit aboutWindow(PkService& s);

    void Run(Window& window, QWidget& host) override;
    void Frame(Window& window) override;

    const std::vector<cert::certField>& Fields() const { return fields_; }

  private:
    std::vector<cert::certField> fields_;
    std::string logPath_;
    bool focused_ = false;
    QPointer<QWidget> content_;
};

std::shared_ptr<aboutWindow> newAboutWindow(PkService& s);

// "Linux " and the label of the architecture the program is built for: "Linux 64-bit" on
// x86-64.
std::string platformName();
// "64-bit" for amd64, "ARM64" for arm64, "32-bit" for 386; any other short name as it is.
std::string architectureLabel(std::string_view arch);

// The program's folder in the user's configuration folder; empty when that is not known.
std::string userConfigDir();

// Creates the folder (and its parents, mode 0755) and opens it with the desktop's handler; a
// failure of either is logged as a warning. An empty path does nothing.
void openDir(const std::string& dir);

}  // namespace tavro::ui
