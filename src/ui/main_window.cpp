/*
 * Builds and refreshes the main window's content. Run points the device list's hooks at the
 * certificate and PIN windows, builds the widget tree and then publishes the window to the
 * service. Each Frame reads the service's current error, expiry warning, update release and
 * devices, shows or hides the three banners and refreshes the list and footer. Destroy withdraws
 * what Run published. Widgets are parented into the host, and only raw pointers to them are kept.
 * A one-minute timer and the list's click requests both reach the window through a weak pointer,
 * so a window that is gone is not touched.
 */
#include "ui/main_window.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <utility>

#include "cert/expiry.hpp"
#include "log/log.hpp"
#include "platform/open_path.hpp"
#include "service/pk_service.hpp"
#include "service/update_check.hpp"
#include "ui/application.hpp"
#include "ui/device_list.hpp"
#include "ui/draw.hpp"
#include "ui/main_parts.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/window_parts.hpp"

namespace tavro::ui {

namespace {

// Text sizes in sp, passed to Label.
constexpr int kBodySp = 14;
constexpr int kCaptionSp = 12;
// The card's shadow lies 2 dp right of and below the card. A widget paints only inside itself,
// so the card's widget also covers that band, taken from the margins beside it.
constexpr int kShadow = 2;
// The expiry texts count days from now: a refresh a minute keeps them current.
constexpr auto kClockRefresh = std::chrono::minutes(1);

// The first sentence is always shown; showFooterFor appends kTrayHint, with its leading space,
// only while a tray icon exists.
const QString kHint = QStringLiteral("Цонхыг хаасан ч гарын үсгийн сервис ажилласаар байна.");
const QString kTrayHint = QStringLiteral(" Tray icon-оос дахин нээж, гарч болно.");

// `child` inside a widget of its own with the given margins (left, top, right, bottom).
QWidget* withMargins(QWidget* parent, QMargins margins, QWidget* child) {
    // The child is reparented into the new box, so both belong to parent, and hiding the returned
    // box hides the margins along with the child.
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    child->setParent(box);
    layout->addWidget(child);
    return box;
}

// A rounded box with one text at 14 sp, 12 dp inside it.
RoundedBox* textBox(QColor fill, QColor color, QLabel*& text) {
    // The box is created without a parent and gets one when withMargins reparents it. The label
    // comes back through `text` so later refreshes can change it.
    auto* box = new RoundedBox(fill, 8);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 12, 12, 12);
    text = Label({}, kBodySp, color, box);
    layout->addWidget(text);
    return box;
}

class MainWindow final : public View {
  public:
    MainWindow(PkService& service, DeviceListView& list, bool hasTray)
        : service_(service), list_(list), hasTray_(hasTray) {}

    void Run(Window& window, QWidget& host) override {
        // Kept so Frame and the quit button can reach the application after Run returns.
        App_ = &window.App();
        Application& app = window.App();
        PkService& service = service_;
        // The list outlives every main window, so each Run replaces the hooks an earlier window
        // set.
        list_.OnPinAction = [&app, &service](std::shared_ptr<const Device> device,
                                             pin::pinAction action) {
            openPinActionWindow(app, service, std::move(device), action);
        };
        list_.OnOpenCert = [&app](std::shared_ptr<const CertRes> cert) {
            openCertWindow(app, std::move(cert));
        };
        build(window, host);
        // Published last: a window whose content failed to build never ends through Destroy.
        published_ = window.shared_from_this();
        service_.PublishWindow(published_);
    }

    void Frame(Window&) override {
        // A null error hides the banner; the text is only set while there is one.
        const auto err = service_.serviceError();
        errorBox_->setVisible(err != nullptr);
        if (err) errorText_->setText(toQ(*err));

        const auto warn = service_.expiryWarn();
        warnBox_->setVisible(warn != nullptr);
        if (warn) {
            // An expired certificate switches the banner to the error colours; any other warned
            // status uses the warning colours.
            const bool expired = warn->Status == CertStatusExpired;
            warnFill_->setFill(expired ? errorBackground : warningBackground);
            setTextColor(*warnText_, expired ? errorText : warningText);
            warnText_->setText(toQ(warn->Text));
        }

        // The download button opens the release this refresh shows.
        shownRelease_ = service_.update();
        updateBox_->setVisible(shownRelease_ != nullptr);
        if (shownRelease_) {
            updateText_->setText(toQ("Шинэ хувилбар " + shownRelease_->Version + " гарсан байна."));
        }

        // While the service has no device list yet, Layout receives null.
        list_.Layout(service_.deviceList() ? service_.deviceList()->Devices() : nullptr);

        // The tray icon can come and go while the window is open (a panel that starts late or
        // quits); without it, the window is the only way to end the agent.
        if (App_) showFooterFor(App_->hasTray());
    }

    std::optional<std::string> Destroy(Window&) override {
        // A newer main window may have published itself meanwhile; leave it in place.
        if (published_) service_.WithdrawWindow(published_);
        // After the reset, a second Destroy withdraws nothing.
        published_.reset();
        return std::nullopt;
    }

  private:
    void build(Window& window, QWidget& host) {
        auto* hostLayout = new QVBoxLayout(&host);
        hostLayout->setContentsMargins(0, 0, 0, 0);
        // The background fills the whole host, and every other widget is laid out inside it.
        auto* background = new Painted([](const Gtx& gtx) { drawGradientBackground(gtx); }, &host);
        background->setObjectName(QStringLiteral("mainBackground"));
        hostLayout->addWidget(background);

        auto* col = new QVBoxLayout(background);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        // The order of the addWidget calls is the top-to-bottom order of the window.
        col->addWidget(header(background));

        RoundedBox* errorFill = textBox(errorBackground, errorText, errorText_);
        errorFill->setObjectName(QStringLiteral("serviceErrorFill"));
        // Only the error banner has no top margin; the warning and update banners sit 8 px below
        // the one above.
        errorBox_ = withMargins(background, QMargins(16, 0, 16, 0), errorFill);
        errorBox_->setObjectName(QStringLiteral("serviceError"));
        errorText_->setObjectName(QStringLiteral("serviceErrorText"));
        col->addWidget(errorBox_);

        warnFill_ = textBox(warningBackground, warningText, warnText_);
        warnFill_->setObjectName(QStringLiteral("expiryWarningFill"));
        warnBox_ = withMargins(background, QMargins(16, 8, 16, 0), warnFill_);
        warnBox_->setObjectName(QStringLiteral("expiryWarning"));
        warnText_->setObjectName(QStringLiteral("expiryWarningText"));
        col->addWidget(warnBox_);

        updateBox_ = withMargins(background, QMargins(16, 8, 16, 0), updateBanner());
        updateBox_->setObjectName(QStringLiteral("updateBanner"));
        col->addWidget(updateBox_);

        col->addSpacing(20);
        col->addWidget(
            withMargins(background, QMargins(16, 0, 16 - kShadow, 0), deviceCard(window)), 1);
        col->addWidget(footer(background));

        // All three banners start hidden, and each Frame shows only those with content.
        for (QWidget* box : {errorBox_, warnBox_, updateBox_}) box->hide();

        // Parented to the host, the timer stops with it. The weak pointer makes a timeout after
        // the window has ended do nothing.
        auto* timer = new QTimer(&host);
        timer->setInterval(kClockRefresh);
        QObject::connect(timer, &QTimer::timeout, &host,
                         [weak = std::weak_ptr<Window>(window.shared_from_this())] {
                             if (auto w = weak.lock()) w->Invalidate();
                         });
        timer->start();
    }

    QWidget* header(QWidget* parent) {
        auto* header = new QWidget(parent);
        header->setObjectName(QStringLiteral("header"));
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(24, 24, 24, 16);
        row->setSpacing(0);
        row->addStretch(1);
        auto* icon = new Painted([](const Gtx& gtx) { drawHeaderIcon(gtx); }, header);
        icon->setObjectName(QStringLiteral("headerIcon"));
        // 56 px matches Dp(56) at the factor 1 that Painted passes.
        icon->setFixedSize(56, 56);
        row->addWidget(icon, 0, Qt::AlignVCenter);
        row->addSpacing(16);
        auto* titles = new QWidget(header);
        auto* titleCol = new QVBoxLayout(titles);
        titleCol->setContentsMargins(0, 0, 0, 0);
        titleCol->setSpacing(0);
        QLabel* title = Label(QStringLiteral("Тоон гарын үсэг"), 24, primaryColor, titles);
        title->setObjectName(QStringLiteral("title"));
        titleCol->addWidget(title);
        titleCol->addSpacing(2);
        QLabel* subtitle =
            Label(QStringLiteral("Баталгаажуулалтын систем"), kCaptionSp, textSecondary, titles);
        subtitle->setObjectName(QStringLiteral("subtitle"));
        titleCol->addWidget(subtitle);
        row->addWidget(titles, 0, Qt::AlignVCenter);
        row->addStretch(1);
        return header;
    }

    QWidget* updateBanner() {
        auto* banner = new RoundedBox(infoBackground, 8);
        auto* row = new QHBoxLayout(banner);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(0);
        updateText_ = Label({}, kBodySp, primaryColor, banner);
        updateText_->setObjectName(QStringLiteral("updateText"));
        row->addWidget(updateText_, 1, Qt::AlignVCenter);
        updateBtn_ = FilledButton(QStringLiteral("Татах"), primaryColor, kBodySp, banner);
        updateBtn_->setObjectName(QStringLiteral("downloadButton"));
        // download uses the release shown by the last Frame, not the service's current one.
        QObject::connect(updateBtn_, &QPushButton::clicked, banner, [this] { download(); });
        row->addWidget(updateBtn_, 0, Qt::AlignVCenter);
        return banner;
    }

    QWidget* deviceCard(Window& window) {
        auto* card = new Painted([](const Gtx& gtx) {
            // The card is painted kShadow smaller than the widget, so its shadow, offset by 2 dp,
            // still falls inside the widget at factor 1.
            drawCard(Gtx{gtx.painter, gtx.pxPerDp, gtx.min, gtx.max - QSize(kShadow, kShadow)},
                     nullptr);
        });
        card->setObjectName(QStringLiteral("deviceCard"));
        auto* col = new QVBoxLayout(card);
        // The right and bottom margins grow by kShadow so the content stays 16 px inside the card
        // face, not inside the shadow.
        col->setContentsMargins(16, 16, 16 + kShadow, 16 + kShadow);
        col->setSpacing(0);
        QLabel* heading = Label(QStringLiteral("Холбоотой төхөөрөмжүүд"), 16, primaryColor, card);
        heading->setObjectName(QStringLiteral("deviceHeading"));
        col->addWidget(heading);
        col->addSpacing(8);
        auto* divider = new Painted([](const Gtx& gtx) { drawDivider(gtx); }, card);
        // One pixel matches drawDivider's Dp(1) at factor 1.
        divider->setFixedHeight(1);
        col->addWidget(divider);
        col->addSpacing(12);
        QWidget* list =
            list_.NewWidget(card, [weak = std::weak_ptr<Window>(window.shared_from_this())] {
                if (auto w = weak.lock()) w->Invalidate();
            });
        col->addWidget(list, 1);
        return card;
    }

    QWidget* footer(QWidget* parent) {
        auto* footer = new QWidget(parent);
        footer->setObjectName(QStringLiteral("footer"));
        auto* row = new QHBoxLayout(footer);
        // The card widget's last kShadow rows are shadow, so the top margin is reduced by the same
        // amount and the gap below the card face stays 12 px.
        row->setContentsMargins(20, 12 - kShadow, 16, 12);
        row->setSpacing(0);
        hint_ = Label(QString(), kCaptionSp, textSecondary, footer);
        hint_->setObjectName(QStringLiteral("hint"));
        row->addWidget(hint_, 1, Qt::AlignVCenter);

        aboutButton_ = new ClickArea(footer);
        aboutButton_->setObjectName(QStringLiteral("aboutLink"));
        auto* aboutRow = new QHBoxLayout(aboutButton_);
        aboutRow->setContentsMargins(12, 0, 12, 0);
        QLabel* about = Label(QStringLiteral("Тухай"), kBodySp, primaryColor, aboutButton_);
        // Keeps the link on one line beside the hint.
        about->setWordWrap(false);
        aboutRow->addWidget(about);
        aboutButton_->onClick = [this] { service_.ShowAbout(); };
        row->addWidget(aboutButton_, 0, Qt::AlignVCenter);

        quitButton_ = FilledButton(QStringLiteral("Гарах"), cancelBackground, kBodySp, footer);
        quitButton_->setObjectName(QStringLiteral("quitButton"));
        QObject::connect(quitButton_, &QPushButton::clicked, footer, [this] {
            // While Shutdown is unset, the quit button does nothing.
            if (App_ && App_->Shutdown) App_->Shutdown();
        });
        row->addWidget(quitButton_, 0, Qt::AlignVCenter);
        // Starts from the tray state given at construction; each Frame then follows the
        // application's current state.
        showFooterFor(hasTray_);
        return footer;
    }

    // The hint's second sentence and "Гарах" depend on whether the tray icon is shown.
    void showFooterFor(bool hasTray) {
        hasTray_ = hasTray;
        const QString hint = hasTray ? kHint + kTrayHint : kHint;
        // The text is set only when it differs, so an unchanged footer is not reset on every
        // refresh.
        if (hint_->text() != hint) hint_->setText(hint);
        quitButton_->setVisible(!hasTray);
    }

    void download() {
        // With no release shown, a click does nothing.
        if (!shownRelease_) return;
        if (auto opened = platform::OpenPath(shownRelease_->DownloadURL()); !opened) {
            // A failure to open the link is only logged; the window shows nothing.
            log::Warning("open download link", {{"error", opened.error()}});
        }
    }

    Application* App_ = nullptr;
    PkService& service_;
    DeviceListView& list_;
    bool hasTray_;  // whether the footer shows the tray's sentence instead of "Гарах"

    std::shared_ptr<const DesktopWindow> published_;   // what this window published
    std::shared_ptr<const ReleaseInfo> shownRelease_;  // the release the banner shows

    QWidget* errorBox_ = nullptr;
    QLabel* errorText_ = nullptr;
    QWidget* warnBox_ = nullptr;
    RoundedBox* warnFill_ = nullptr;
    QLabel* warnText_ = nullptr;
    QWidget* updateBox_ = nullptr;
    QLabel* updateText_ = nullptr;
    QPushButton* updateBtn_ = nullptr;
    QLabel* hint_ = nullptr;
    ClickArea* aboutButton_ = nullptr;
    QPushButton* quitButton_ = nullptr;
};

}  // namespace

std::shared_ptr<View> NewMainWindow(PkService& service, Application& app, DeviceListView& list) {
    // hasTray is read once here and used until the first Frame updates the footer.
    return std::make_shared<MainWindow>(service, list, app.hasTray());
}

}  // namespace tavro::ui
