#pragma once
// The server link in server-link mode: the agent keeps a WebSocket connection to the signing
// server, registers every certificate it has seen (registration loop) and signs for the server
// (read loop). PkService declares the link's members; this header adds the start-up seam.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>

#include "service/pk_service.hpp"

namespace tavro {

namespace config {
struct Configuration;
}

// The pause after a registration pass: certReadSecond units of `second`, or `fallback` when
// certReadSecond is 0 or negative (a negative period has no meaning; it is read as "not set").
std::chrono::milliseconds registrationPause(
    std::int64_t certReadSecond, std::chrono::milliseconds fallback,
    std::chrono::milliseconds second = std::chrono::seconds(1));

// The read loop and the registration loop of one service, each on a thread of its own. Ending
// (Stop, the start-up stop token, or the destructor) wakes every pause and drops the connection,
// so both threads end within a dial or a device operation that is under way. The service must
// outlive it.
class ServerLink {
  public:
    ServerLink(PkService& service, std::int64_t certReadSecond, std::stop_token stop = {});
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // Asks both loops to end; returns at once.
    void Stop();

  private:
    std::jthread readPump_;
    std::jthread registration_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// Start-up in server-link mode: RegisterPinKeys with the configured token infos and device
// identifier, ConnectWs (its failure is not looked at: the read loop retries), then both loops.
std::unique_ptr<ServerLink> StartServerLink(PkService& service,
                                            std::span<const config::TokenInfo> tokenInfos,
                                            std::string_view deviceID, std::int64_t certReadSecond,
                                            std::stop_token stop = {});
// The same from the configuration, or none when its client type is not 1 (no server link).
std::unique_ptr<ServerLink> StartServerLink(PkService& service, const config::Configuration& cfg,
                                            std::stop_token stop = {});

}  // namespace tavro
