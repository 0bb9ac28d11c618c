#pragma once
// The main window's device list: the display state kept for the whole process (click states and
// open boxes by device key, the list position) and the two hooks that open the certificate and
// the PIN change windows. The devices themselves are the service's DeviceList.
//
// GUI thread only. Each main window builds the list's widget anew with NewWidget; the state here
// outlives it, so a box that was open is open again in the next window.

#include <QPointer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "model/records.hpp"
#include "model/response.hpp"
#include "pin/pin_rules.hpp"

class QWidget;

namespace tavro::ui {

class DeviceListView {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Called from a refresh, once per click on a certificate block or a PIN button since the
    // previous refresh; a click does nothing while the hook is unset.
    std::function<void(std::shared_ptr<const CertRes>)> OnOpenCert;
    std::function<void(std::shared_ptr<const Device>, pin::pinAction)> OnPinAction;
    // The current time of the expiry states and texts; unset: the system clock.
    Clock clock;

    // Builds the list's widget under `parent` (which owns it). A click is recorded and
    // `requestFrame` asked for the refresh that acts on it. A widget built earlier stops being
    // refreshed.
    QWidget* NewWidget(QWidget* parent, std::function<void()> requestFrame);
    // One refresh of the widget from the current list (null: no devices yet): the clicks
    // recorded since the previous refresh are acted on, then the boxes are brought up to date.
    void Layout(const SharedDevices& devices);

    // Whether the box of the device with this key is open.
    bool Expanded(const std::string& key) const;

  private:
    friend class DeviceListWidget;

    // Records one click on the clickable area under `key` and asks for a refresh.
    void recordClick(const std::string& key);
    // The clicks under `key` since the previous refresh; the entry is made on first use.
    int takeClicks(const std::string& key);

    std::map<std::string, int> clicks_;     // clickable key -> clicks not yet acted on
    std::map<std::string, bool> expanded_;  // device key -> box open; missing: closed
    bool clicksPending_ = false;
    QPointer<QWidget> widget_;  // the current window's list widget
    std::function<void()> requestFrame_;
};

// Made once at start and kept for the whole process.
std::shared_ptr<DeviceListView> NewDeviceList();

}  // namespace tavro::ui
