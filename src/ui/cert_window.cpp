/*
 * Shows one certificate in a dialog window. The constructor reads the sections, the end of
 * validity, its status and whether the certificate can be exported once, all at a single instant
 * from the clock. Run builds the widgets once: a header, an optional status line that a timer
 * refreshes every minute, the scrolling sections, a hidden export message and the buttons. Frame
 * only gives focus the first time and rewrites the status line and the export message. An export
 * runs as a window job, and its message returns through exportDone, which asks for a new frame.
 */
#include "ui/cert_window.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "cert/export.hpp"
#include "ui/application.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/window_job.hpp"
#include "ui/window_parts.hpp"

namespace tavro::ui {

namespace {

// The validity line shows days; a refresh a minute keeps it right across midnight and the end.
constexpr int kStatusRefreshMs = 60 * 1000;

// Width of each field's label column, passed to fieldRow so that the values in every section line
// up.
constexpr int kLabelWidth = 150;

// Builds a section as a title, a one-pixel divider and a row for each field, with 6 between rows
// and 8 of bottom margin.
QWidget* sectionWidget(const cert::certSection& section, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("certSection"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);

    layout->addSpacing(8);
    QLabel* title = Label(toQ(section.Title), 16, primaryColor, box);
    title->setObjectName(QStringLiteral("certSectionTitle"));
    layout->addWidget(title);
    layout->addSpacing(4);

    auto* divider = new QFrame(box);
    divider->setFixedHeight(1);
    // Without autofill the palette's Window colour would not be painted, and the divider would
    // stay invisible.
    divider->setAutoFillBackground(true);
    QPalette pal = divider->palette();
    pal.setColor(QPalette::Window, dividerColor);
    divider->setPalette(pal);
    layout->addWidget(divider);

    for (const cert::certField& field : section.Fields) {
        layout->addSpacing(6);
        layout->addWidget(fieldRow(field, kLabelWidth, box));
    }
    return box;
}

}  // namespace

CertWindow::CertWindow(std::shared_ptr<const CertRes> cert, WallClock clock)
    : cert_(std::move(cert)), clock_(std::move(clock)) {
    // The sections and the status are read at the same instant, so they cannot disagree about an
    // end that falls right at the moment of opening.
    const std::chrono::sys_seconds opened = now();
    sections_ = cert::certSections(*cert_, opened);
    notAfter_ = cert::certNotAfter(cert_.get());
    // Without an end date status_ stays CertStatusNone, and Run then adds no status line and no
    // timer.
    if (notAfter_) status_ = cert::statusAt(*notAfter_, opened);
    // Only a certificate that parses gets an export button.
    canExport_ = cert::parseCert(*cert_).has_value();
}

std::chrono::sys_seconds CertWindow::now() const {
    return nowSeconds(clock_);
}

void CertWindow::Run(Window& window, QWidget& host) {
    CloseOnEscape(host, window);
    auto* content = new SecondaryContent(host);
    content_ = content;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);

    QLabel* header = Label(toQ(cert::holderName(*cert_)), 20, textPrimary, content);
    header->setObjectName(QStringLiteral("certHeader"));
    header->setFont(Font(20, QFont::Medium));
    layout->addWidget(header);

    // The line starts out empty; Frame fills in its text. Its colour is fixed here from the status
    // at opening.
    if (status_ != CertStatusNone) {
        statusLine_ = Label(QString(), 14, statusTextColor(status_), content);
        statusLine_->setObjectName(QStringLiteral("certStatus"));
        layout->addWidget(statusLine_);
        auto* timer = new QTimer(content);
        timer->setInterval(kStatusRefreshMs);
        // The timer is a child of content, so it stops when the content is destroyed. Each timeout
        // only asks for a frame, and Frame recomputes the text.
        QObject::connect(timer, &QTimer::timeout, content, [&window] { window.Invalidate(); });
        timer->start();
    }
    layout->addSpacing(12);

    auto* scroll = new QScrollArea(content);
    scroll->setObjectName(QStringLiteral("certSections"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    for (const cert::certSection& section : sections_)
        listLayout->addWidget(sectionWidget(section, list));
    // The stretch keeps the sections at the top when they are shorter than the view.
    listLayout->addStretch(1);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);

    exportBox_ = new QWidget(content);
    auto* exportLayout = new QVBoxLayout(exportBox_);
    exportLayout->setContentsMargins(0, 8, 0, 0);
    exportLayout->setSpacing(0);
    exportMessage_ = Label(QString(), 12, textSecondary, exportBox_);
    exportMessage_->setObjectName(QStringLiteral("certExported"));
    exportLayout->addWidget(exportMessage_);
    // Hidden until the first export message arrives; Frame shows it.
    exportBox_->hide();
    layout->addWidget(exportBox_);
    layout->addSpacing(12);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    if (canExport_) {
        QPushButton* exportButton =
            FilledButton(QStringLiteral("Файлд хадгалах (.cer)"), primaryColor, 14, content);
        exportButton->setObjectName(QStringLiteral("certExport"));
        // The click only calls startExport, which deals with a click made while an export is
        // running.
        QObject::connect(exportButton, &QPushButton::clicked, content,
                         [this, &window] { startExport(window); });
        buttons->addWidget(exportButton, 0, Qt::AlignVCenter);
    }
    buttons->addStretch(1);
    QPushButton* closeButton = FilledButton(QStringLiteral("Хаах"), cancelBackground, 14, content);
    closeButton->setObjectName(QStringLiteral("certClose"));
    QObject::connect(closeButton, &QPushButton::clicked, content, [&window] { window.Close(); });
    buttons->addWidget(closeButton, 0, Qt::AlignVCenter);
    layout->addLayout(buttons);
}

void CertWindow::Frame(Window&) {
    if (!focused_ && content_) {
        // Escape must work before the user has clicked anything.
        content_->setFocus(Qt::OtherFocusReason);
        focused_ = true;
    }
    // Recomputed from now() on every frame, so a certificate that ends while the window is open
    // has its line changed within a minute.
    if (statusLine_ && notAfter_) statusLine_->setText(toQ(cert::expiryText(*notAfter_, now())));
    // Once shown, the box stays visible, and each new message replaces the one before it.
    if (exportMessage_ && !exported_.empty()) {
        exportMessage_->setText(toQ(exported_));
        exportBox_->show();
    }
}

void CertWindow::startExport(Window& window) {
    // Any number of clicks during an export become a single export afterwards.
    if (exporting_) {
        exportAgain_ = true;
        return;
    }
    exporting_ = true;
    StartWindowJob(
        window, "export",
        [cert = cert_]() -> std::string {
            try {
                const cert::exportResult result = cert::exportCert(*cert);
                return result.error ? "Хадгалж чадсангүй: " + *result.error
                                    : "Хадгалсан: " + result.path;
            } catch (const std::exception& e) {
                return std::string("Хадгалж чадсангүй: ") + e.what();
            }
        },
        [this](Window& w, std::string message) { exportDone(w, std::move(message)); });
}

void CertWindow::exportDone(Window& window, std::string message) {
    exported_ = std::move(message);
    // Cleared before the restart below, otherwise startExport would only set exportAgain_ again.
    exporting_ = false;
    window.Invalidate();
    if (exportAgain_) {
        exportAgain_ = false;
        startExport(window);
    }
}

std::shared_ptr<CertWindow> NewCertWindow(std::shared_ptr<const CertRes> cert, WallClock clock) {
    return std::make_shared<CertWindow>(std::move(cert), std::move(clock));
}

void openCertWindow(Application& app, std::shared_ptr<const CertRes> cert) {
    // A null record opens no window.
    if (!cert) return;
    // A fixed-size dialog, 520 by 640.
    app.NewWindow("Гэрчилгээ", NewCertWindow(std::move(cert)), WindowOptions{520, 640, true});
}

}  // namespace tavro::ui
