/*
 * Lays out the devices of a main window as a column of boxes, or as an empty state when there are
 * none. Widgets never act on a click themselves: recordClick counts it under a string key and asks
 * for a frame. The next Layout then takes the counts: header clicks flip a box open or closed,
 * certificate clicks call OnOpenCert and PIN button clicks call OnPinAction. Counts left over
 * after that are cleared. Open state and counts live in DeviceListView by key, and boxes and
 * certificate blocks are reused across refreshes whenever their keys match.
 */
#include "ui/device_list.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cert/expiry.hpp"
#include "ui/main_parts.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/window_parts.hpp"

namespace tavro::ui {

namespace {

using std::chrono::sys_seconds;

// Text sizes handed to Label.
constexpr int kNameSp = 16;
constexpr int kHolderSp = 14;
constexpr int kCaptionSp = 12;
constexpr int kPinButtonSp = 13;

// The click name of a box's PIN button: the box's key and the action's number.
std::string pinClickKey(const std::string& boxKey, pin::pinAction action) {
    // A box keyed K and an action numbered 1 give "K#pin1", a key that cannot clash with the box's
    // own key K.
    return fmt::format("{}#pin{}", boxKey, static_cast<int>(action));
}

void showText(QLabel& label, const std::string& text) {
    // An empty text also hides the label, so a missing value takes no room in the column.
    label.setText(toQ(text));
    label.setVisible(!text.empty());
}

// One certificate of an open box; the whole block is the click target.
class CertBlock final : public ClickArea {
  public:
    // Every line but the last starts empty and is filled by layoutCert; the last one keeps its
    // fixed text.
    explicit CertBlock(QWidget* parent) : ClickArea(parent) {
        setObjectName(QStringLiteral("certBlock"));
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        auto* divider = new Painted([](const Gtx& gtx) { drawDivider(gtx); }, this);
        divider->setFixedHeight(1);
        divider->setObjectName(QStringLiteral("certDivider"));
        col->addWidget(divider);
        col->addSpacing(8);
        holder = line(col, "certHolder", kHolderSp, textPrimary);
        regNum = line(col, "certRegNum", kCaptionSp, textSecondary);
        organization = line(col, "certOrganization", kCaptionSp, textSecondary);
        validity = line(col, "certValidity", kCaptionSp, textSecondary);
        expiry = line(col, "certExpiry", kCaptionSp, textSecondary);
        serial = line(col, "certSerial", kCaptionSp, textSecondary);
        more = line(col, "certMore", kCaptionSp, primaryColor);
        more->setText(QStringLiteral("Дэлгэрэнгүй ›"));
    }

    std::string clickKey;
    QLabel* holder;
    QLabel* regNum;
    QLabel* organization;
    QLabel* validity;
    QLabel* expiry;
    QLabel* serial;
    QLabel* more;

  private:
    // Adds one label to the column in the given size and colour, named so that it can be found by
    // object name.
    QLabel* line(QVBoxLayout* col, const char* name, int sp, QColor color) {
        QLabel* label = Label({}, sp, color, this);
        label->setObjectName(QString::fromLatin1(name));
        col->addWidget(label);
        return label;
    }
};

// One rounded box per device: the header row and, while open, the certificates and the two PIN
// buttons.
class DeviceBox final : public RoundedBox {
  public:
    // The layout margins add 12 inside the box's own 8 by 4 margins.
    DeviceBox(std::string deviceKey, QWidget* parent)
        : RoundedBox(backgroundColor, 8, QMargins(8, 4, 8, 4), parent), key(std::move(deviceKey)) {
        setObjectName(QStringLiteral("deviceBox"));
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(8 + 12, 4 + 12, 8 + 12, 4 + 12);
        col->setSpacing(0);

        header = new ClickArea(this);
        header->setObjectName(QStringLiteral("deviceHeader"));
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        name = Label({}, kNameSp, textPrimary, header);
        name->setObjectName(QStringLiteral("deviceName"));
        type = Label({}, kCaptionSp, textSecondary, header);
        type->setObjectName(QStringLiteral("deviceType"));
        expiry = Label({}, kCaptionSp, textSecondary, header);
        expiry->setObjectName(QStringLiteral("deviceExpiry"));
        pinState = Label({}, kCaptionSp, textSecondary, header);
        pinState->setObjectName(QStringLiteral("devicePinState"));
        for (QLabel* l : {name, type, expiry, pinState}) texts->addWidget(l);
        row->addLayout(texts, 1);
        row->addSpacing(8);
        dot = new Painted({}, header);
        dot->setObjectName(QStringLiteral("statusDot"));
        dot->setFixedSize(10, 10);
        row->addWidget(dot, 0, Qt::AlignVCenter);
        row->addSpacing(12);
        chevron = new Painted({}, header);
        chevron->setObjectName(QStringLiteral("chevron"));
        chevron->setFixedSize(10, 10);
        row->addWidget(chevron, 0, Qt::AlignVCenter);
        col->addWidget(header);

        // Hidden until the box is open; layoutDeviceItem sets its visibility on every refresh.
        certArea = new QWidget(this);
        certArea->setObjectName(QStringLiteral("certArea"));
        certLayout = new QVBoxLayout(certArea);
        certLayout->setContentsMargins(0, 0, 0, 0);
        certLayout->setSpacing(0);
        pinActions = new QWidget(certArea);
        auto* buttons = new QHBoxLayout(pinActions);
        buttons->setContentsMargins(0, 0, 0, 0);
        buttons->setSpacing(0);
        // newBox indexes this array by the action's value, so each button's position must match
        // its action.
        pinButtons[0] = FilledButton(QStringLiteral("PIN солих"), primaryColor, kPinButtonSp,
                                     pinActions, 6, 12);
        pinButtons[1] = FilledButton(QStringLiteral("PIN түгжээ тайлах (PUK)"), primaryColor,
                                     kPinButtonSp, pinActions, 6, 12);
        pinButtons[0]->setObjectName(QStringLiteral("pinAction0"));
        pinButtons[1]->setObjectName(QStringLiteral("pinAction1"));
        buttons->addWidget(pinButtons[0]);
        buttons->addSpacing(8);
        buttons->addWidget(pinButtons[1]);
        buttons->addStretch(1);
        certArea->hide();
        col->addWidget(certArea);
        rebuildCertLayout();
    }

    // Lays the blocks out in order, each 10 dp below the previous part, then the PIN buttons
    // 12 dp below the last block (or the header row).
    void rebuildCertLayout() {
        while (QLayoutItem* item = certLayout->takeAt(0)) delete item;
        for (CertBlock* block : blocks) {
            certLayout->addSpacing(10);
            certLayout->addWidget(block);
        }
        certLayout->addSpacing(12);
        certLayout->addWidget(pinActions);
    }

    const std::string key;
    ClickArea* header;
    QLabel* name;
    QLabel* type;
    QLabel* expiry;
    QLabel* pinState;
    Painted* dot;
    Painted* chevron;
    QWidget* certArea;
    QVBoxLayout* certLayout;
    std::vector<CertBlock*> blocks;
    QWidget* pinActions;
    QPushButton* pinButtons[2];
    // The last dot colour and chevron state drawn, so the paint routines are replaced only on a
    // change; an empty chevronOpen forces the first draw.
    QColor dotColor{0, 0, 0, 0};
    std::optional<bool> chevronOpen;
};

}  // namespace

// The list's widget in one main window: the empty state or a scrolling column of boxes. Boxes
// are kept by device key from one refresh to the next, so the scroll position, a pressed button
// and a half-made click survive the refreshes that the poll causes.
class DeviceListWidget final : public QStackedWidget {
  public:
    // Two pages: the empty state and the scroll area with the column of boxes.
    DeviceListWidget(DeviceListView& view, QWidget* parent) : QStackedWidget(parent), view_(view) {
        setObjectName(QStringLiteral("deviceList"));
        layoutEmptyState();

        scroll_ = new QScrollArea(this);
        scroll_->setObjectName(QStringLiteral("deviceScroll"));
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setWidgetResizable(true);
        // Left without a parent; setWidget gives ownership to the scroll area.
        content_ = new QWidget;
        list_ = new QVBoxLayout(content_);
        list_->setContentsMargins(0, 0, 0, 0);
        list_->setSpacing(0);
        // The stretch stays last and keeps the boxes at the top; placeBoxes depends on it.
        list_->addStretch(1);
        scroll_->setWidget(content_);
        // The card shows through: the list draws no background of its own.
        content_->setAutoFillBackground(false);
        scroll_->viewport()->setAutoFillBackground(false);
        addWidget(scroll_);
        setCurrentWidget(empty_);
    }

    void Layout(const SharedDevices& devices) {
        std::vector<DeviceBox*> old = std::move(boxes_);
        std::vector<DeviceBox*> next;
        std::vector<const std::shared_ptr<const Device>*> shown;
        if (devices) {
            for (const auto& device : *devices) {
                if (!device) continue;
                // A key matched in old is set to null there, so a second device with the same key
                // gets a new box. Example: old boxes A and B with devices B and C reuse B, make C
                // and delete A.
                std::string key = device->Key();
                auto it = std::find_if(old.begin(), old.end(),
                                       [&](DeviceBox* b) { return b && b->key == key; });
                next.push_back(it != old.end() ? std::exchange(*it, nullptr)
                                               : newBox(std::move(key)));
                // Pointers into devices, in the same order as next; they are used only during this
                // call, while devices holds them.
                shown.push_back(&device);
            }
        }
        for (DeviceBox* b : old) {
            if (!b) continue;
            // Hidden at once, then deleted later, because a click on the box may still be on the
            // call stack.
            b->hide();
            b->deleteLater();
        }
        placeBoxes(next);
        boxes_ = std::move(next);
        for (DeviceBox* b : boxes_) b->show();
        if (boxes_.empty()) {
            setCurrentWidget(empty_);
            return;
        }
        // Pairs each box with its device by position, which is why shown and next were built
        // together.
        for (std::size_t i = 0; i < boxes_.size(); ++i) layoutDeviceItem(*boxes_[i], *shown[i]);
        setCurrentWidget(scroll_);
    }

  private:
    DeviceBox* newBox(std::string key) {
        auto* box = new DeviceBox(std::move(key), content_);
        // A header click only records the box key; the flip happens in the next Layout.
        box->header->onClick = [this, box] { view_.recordClick(box->key); };
        for (const pin::pinAction action : {pin::PinActionChange, pin::PinActionUnblock}) {
            QObject::connect(
                box->pinButtons[action], &QPushButton::clicked, box,
                [this, box, action] { view_.recordClick(pinClickKey(box->key, action)); });
        }
        return box;
    }

    // Puts the boxes in the column in this order, touching the column only when it changed.
    void placeBoxes(const std::vector<DeviceBox*>& boxes) {
        // count() minus 1 leaves out the stretch. With three boxes the layout holds four items,
        // and the column is rebuilt unless the first three are these boxes in this order.
        bool same = static_cast<int>(boxes.size()) == list_->count() - 1;
        for (std::size_t i = 0; same && i < boxes.size(); ++i) {
            same = list_->itemAt(static_cast<int>(i))->widget() == boxes[i];
        }
        if (same) return;
        while (list_->count() > 1) delete list_->takeAt(0);
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // Inserted by index, so each box goes ahead of the stretch.
            list_->insertWidget(static_cast<int>(i), boxes[i]);
        }
    }

    void layoutEmptyState() {
        empty_ = new QWidget(this);
        empty_->setObjectName(QStringLiteral("emptyState"));
        auto* col = new QVBoxLayout(empty_);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        col->addStretch(1);
        // The stretches centre the two lines, and the extra 40 above shifts them slightly down.
        col->addSpacing(40);
        for (auto [text, sp] :
             {std::pair{QStringLiteral("Холбоотой төхөөрөмж олдсонгүй"), 16},
              std::pair{QStringLiteral("USB токен эсвэл картаа холбоно уу"), 12}}) {
            // The 8 of spacing goes only between the lines, ahead of the smaller second one.
            if (sp == 12) col->addSpacing(8);
            QLabel* label = Label(text, sp, emptyTextColor, empty_);
            label->setAlignment(Qt::AlignHCenter);
            col->addWidget(label);
        }
        col->addStretch(1);
        addWidget(empty_);
    }

    void layoutDeviceItem(DeviceBox& box, const std::shared_ptr<const Device>& device) {
        // An odd number of clicks since the last refresh flips the box, an even one leaves it.
        if (view_.takeClicks(box.key) % 2 != 0) {
            view_.expanded_[box.key] = !view_.Expanded(box.key);
        }
        // A key that was never flipped counts as closed.
        const bool open = view_.Expanded(box.key);
        // One time for every state and text of the box.
        const sys_seconds now = nowSeconds(view_.clock);
        layoutDeviceRow(box, *device, open, now);
        box.certArea->setVisible(open);
        if (open) layoutCerts(box, device, now);
    }

    void layoutDeviceRow(DeviceBox& box, const Device& device, bool open, sys_seconds now) {
        const auto soonest = cert::soonestExpiry(device);
        // No soonest end gives CertStatusNone, which shows the fixed no-certificate text in the
        // secondary colour.
        const int status = soonest ? cert::statusAt(*soonest, now) : CertStatusNone;
        showText(*box.name, device.Name);
        showText(*box.type, device.TypeName);
        if (status == CertStatusNone) {
            box.expiry->setText(QStringLiteral("Гэрчилгээ олдсонгүй"));
            setTextColor(*box.expiry, textSecondary);
        } else {
            box.expiry->setText(toQ(cert::expiryText(*soonest, now)));
            setTextColor(*box.expiry, statusTextColor(status));
        }
        const pin::PinStatusLine pinLine = pin::pinStatus(device.Pin);
        showText(*box.pinState, pinLine.text);
        setTextColor(*box.pinState, statusTextColor(pinLine.severity));

        const QColor dot = statusDotColor(status);
        // Replacing the routine only on a change avoids setting up a new paint routine on every
        // refresh.
        if (dot != box.dotColor) {
            box.dotColor = dot;
            box.dot->setRoutine([dot](const Gtx& gtx) { drawDot(gtx, dot); });
        }
        if (box.chevronOpen != open) {
            box.chevronOpen = open;
            box.chevron->setRoutine([open](const Gtx& gtx) { drawChevron(gtx, open); });
        }
    }

    void layoutCerts(DeviceBox& box, const std::shared_ptr<const Device>& device, sys_seconds now) {
        const auto& certs = device->Certs;
        // Blocks are added or removed only when the number of certificates changes, and only then
        // is the layout rebuilt.
        if (box.blocks.size() != certs.size()) {
            while (box.blocks.size() > certs.size()) {
                box.blocks.back()->hide();
                box.blocks.back()->deleteLater();
                box.blocks.pop_back();
            }
            while (box.blocks.size() < certs.size()) {
                auto* block = new CertBlock(box.certArea);
                block->onClick = [this, block] { view_.recordClick(block->clickKey); };
                box.blocks.push_back(block);
            }
            box.rebuildCertLayout();
        }
        for (std::size_t i = 0; i < certs.size(); ++i) {
            CertBlock& block = *box.blocks[i];
            // The key follows the position: the third certificate of box K is "K#2", so a click
            // follows the index, not the certificate.
            block.clickKey = fmt::format("{}#{}", box.key, i);
            const int clicks = view_.takeClicks(block.clickKey);
            // Each click opens the certificate once. The clicks of a block whose certificate is
            // null are taken and dropped.
            for (int c = 0; c < clicks && certs[i]; ++c) {
                if (view_.OnOpenCert) view_.OnOpenCert(certs[i]);
            }
            // The block of a null certificate is hidden but kept, so the indices stay the same as
            // in the keys.
            block.setVisible(certs[i] != nullptr);
            if (certs[i]) layoutCert(block, *certs[i], now);
        }
        layoutPinActions(box, device);
    }

    void layoutCert(CertBlock& block, const CertRes& cert, sys_seconds now) {
        const Certificate& c = cert.Certificate;
        showText(*block.holder, cert::holderName(cert));
        showText(*block.regNum, c.RegNum.empty() ? std::string() : "Регистр: " + c.RegNum);
        showText(*block.organization,
                 c.OrganizationName.empty() ? std::string() : "Байгууллага: " + c.OrganizationName);
        std::string validity;
        // The validity line appears only when both ends are known; a zero means not known.
        if (c.NotValidBefore != 0 && c.NotValidAfter != 0) {
            validity = "Хүчинтэй: " + cert::dateText(cert::fromUnixSeconds(c.NotValidBefore)) +
                       " — " + cert::dateText(cert::fromUnixSeconds(c.NotValidAfter));
        }
        showText(*block.validity, validity);
        if (const auto end = cert::certNotAfter(&cert)) {
            showText(*block.expiry, cert::expiryText(*end, now));
            setTextColor(*block.expiry, statusTextColor(cert::statusAt(*end, now)));
        } else {
            // Without an end the expiry line is hidden.
            showText(*block.expiry, {});
        }
        showText(*block.serial, cert.Serial.empty() ? std::string() : "Serial: " + cert.Serial);
    }

    void layoutPinActions(DeviceBox& box, const std::shared_ptr<const Device>& device) {
        for (const pin::pinAction action : {pin::PinActionChange, pin::PinActionUnblock}) {
            // Clicks are taken even without a handler, so they are dropped rather than kept for
            // later.
            const int clicks = view_.takeClicks(pinClickKey(box.key, action));
            for (int c = 0; c < clicks; ++c) {
                if (view_.OnPinAction) view_.OnPinAction(device, action);
            }
        }
    }

    DeviceListView& view_;
    QWidget* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* list_ = nullptr;  // the boxes, then a stretch
    std::vector<DeviceBox*> boxes_;
};

QWidget* DeviceListView::NewWidget(QWidget* parent, std::function<void()> requestFrame) {
    auto* widget = new DeviceListWidget(*this, parent);
    widget_ = widget;
    // Stored for recordClick, which asks for the frame whose Layout acts on the click.
    requestFrame_ = std::move(requestFrame);
    return widget;
}

void DeviceListView::Layout(const SharedDevices& devices) {
    // When the widget is gone nothing is laid out, but pending clicks are still cleared.
    if (auto* widget = static_cast<DeviceListWidget*>(widget_.data())) widget->Layout(devices);
    // A click on an area this refresh did not show (a box closed or a device gone meanwhile) is
    // dropped rather than acted on in some later refresh.
    if (clicksPending_) {
        // Zeroed instead of erased: the keys stay in the map with a count of 0.
        for (auto& [key, count] : clicks_) count = 0;
        clicksPending_ = false;
    }
}

bool DeviceListView::Expanded(const std::string& key) const {
    const auto it = expanded_.find(key);
    // A key that is missing counts as closed.
    return it != expanded_.end() && it->second;
}

void DeviceListView::recordClick(const std::string& key) {
    // Clicks made before the frame add up and are handled together in the next Layout.
    ++clicks_[key];
    clicksPending_ = true;
    if (requestFrame_) requestFrame_();
}

int DeviceListView::takeClicks(const std::string& key) {
    // Returns the count and resets it to 0; an unknown key is added with 0 and returns 0.
    return std::exchange(clicks_[key], 0);
}

std::shared_ptr<DeviceListView> NewDeviceList() {
    return std::make_shared<DeviceListView>();
}

}  // namespace tavro::ui
