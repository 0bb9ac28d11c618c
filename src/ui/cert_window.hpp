#pragma once
// The certificate window: one certificate's details in titled sections, its validity line kept
// up to date with the clock, and the export of the certificate to a .cer file.

#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert/details.hpp"
#include "cert/expiry.hpp"
#include "model/records.hpp"
#include "ui/window.hpp"
#include "ui/window_parts.hpp"

class QLabel;
class QWidget;

namespace tavro::ui {

// The sections, the state of the end of validity and whether the certificate can be exported
// are fixed when the window is made; only the validity line and the export message change
// while it is open.
class CertWindow final : public View {
  public:
    CertWindow(std::shared_ptr<const CertRes> cert, WallClock clock);

    void Run(Window& window, QWidget& host) override;
    void Frame(Window& window) override;

    // The state of the end of validity at opening; CertStatusNone without an end.
    certStatus Status() const { return status_; }

  private:
    std::chrono::sys_seconds now() const;
    // Writes the file in a window job; the message comes back to the window. A click while a
    // write runs writes once more after it.
    void startExport(Window& window);
    void exportDone(Window& window, std::string message);

    const std::shared_ptr<const CertRes> cert_;
    const WallClock clock_;
    std::vector<cert::certSection> sections_;
    std::optional<std::chrono::sys_seconds> notAfter_;
    certStatus status_ = CertStatusNone;
    bool canExport_ = false;

    // GUI thread only.
    std::string exported_;
    bool exporting_ = false;
    bool exportAgain_ = false;
    bool focused_ = false;
    QPointer<QWidget> content_;
    QPointer<QLabel> statusLine_;
    QPointer<QWidget> exportBox_;
    QPointer<QLabel> exportMessage_;
};

// A certificate window of the record (not null), with its sections taken at the clock's now.
std::shared_ptr<CertWindow> NewCertWindow(std::shared_ptr<const CertRes> cert,
                                          WallClock clock = {});

}  // namespace tavro::ui
