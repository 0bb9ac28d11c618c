#pragma once
// Desktop notifications over the session D-Bus (org.freedesktop.Notifications.Notify).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tavro {

// How long a notice waits for the notification service's reply, and at most as long for the
// service's capabilities when they are asked; the poll thread must not stall.
inline constexpr std::chrono::milliseconds kNotifyReplyTimeout{3000};

// One connection to the session bus of the environment (DBUS_SESSION_BUS_ADDRESS, else the
// user's runtime folder), made on first use, again after a failed attempt or a lost bus, and
// shared by every thread that sends notices through it.
class DesktopNotifier {
  public:
    explicit DesktopNotifier(std::chrono::milliseconds replyTimeout = kNotifyReplyTimeout);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Sends a notice with app name "Тоон гарын үсэг", icon "tavro-sign" and the server's default
    // time-out, and waits for the reply. Without a bus it returns silently; a failed call is
    // logged at debug level as "desktop notification failed".
    // The body is plain text, so that names from devices and certificates read as they stand: a
    // server that advertises "body-markup" (asked with the first notice, again whenever another
    // connection owns the service name, and again after it gave no answer in time) gets its "&",
    // "<" and ">" as entities, and so does a notice whose question went unanswered; a server
    // that answers without it, or refuses the question, the text as it is. The title goes as it
    // is: servers take titles as plain text.
    void Notify(std::string_view title, std::string_view body);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Notify through the process's shared notifier on the session bus.
void sysNotify(std::string_view title, std::string_view body);

}  // namespace tavro
