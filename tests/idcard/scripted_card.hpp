/*
 * Stands in for PC/SC with one fixed reader. FindSmartcards lists that reader with the given ATR,
 * and Connect hands out connections whose Transmit records each command in sent and takes its
 * answer from the responder. Each connection counts itself in openConnections until Disconnect or
 * its destructor runs, so tests can check that every path closes what it opened. last_ is
 * overwritten by each failed Connect and by each Transmit, whether it succeeds or fails.
 */
#pragma once
// A PC/SC object without PC/SC: one reader whose card answers through a function of the test,
// recording every command. For the driver's answer handling in unit tests and fuzzing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcsc/card_api.hpp"

namespace tavro::idcard::testing {

using Bytes = std::vector<std::uint8_t>;
// The card's answer to a command; none makes the transmission fail.
using Responder = std::function<std::optional<Bytes>(const Bytes& command)>;

class ScriptedCard final : public pcsc::CardAccess {
  public:
    ScriptedCard(std::string atr, Responder responder)
        : atr_(std::move(atr)), responder_(std::move(responder)) {}

    bool EstablishContext() override { return true; }
    bool HasContext() const override { return true; }
    std::optional<pcsc::ReaderListing> FindSmartcards() override {
        pcsc::ReaderListing l;
        l.reader.push_back({"Scripted Reader 00 00", "present", 0x22, std::nullopt, std::nullopt,
                            atr_, std::nullopt});
        return l;
    }
    std::unique_ptr<pcsc::CardConnection> Connect(std::string_view) override {
        // A forced failure returns null, sets the Connect diagnostic and leaves openConnections
        // unchanged.
        if (connectFails) {
            last_ = "Connect:\n  scripted failure\n  Failed.\n";
            return nullptr;
        }
        ++openConnections;
        return std::make_unique<Conn>(*this);
    }
    std::string LastErrorText() const override { return last_; }

    bool connectFails = false;
    int openConnections = 0;  // connections not yet disconnected
    // Every transmitted command in order, across all connections, including commands whose
    // transmission failed.
    std::vector<Bytes> sent;

  private:
    class Conn final : public pcsc::CardConnection {
      public:
        explicit Conn(ScriptedCard& card) : card_(card) {}
        // The destructor disconnects too, so a connection dropped without Disconnect still lowers
        // the count.
        ~Conn() override { Disconnect(); }
        std::string CardAtr() const override { return card_.atr_; }
        pcsc::Protocol ActiveProtocol() const override { return pcsc::Protocol::T1; }
        bool Transmit(pcsc::Protocol, std::span<const std::uint8_t> command,
                      std::vector<std::uint8_t>& answer, std::size_t maxRecv) override {
            // The command is recorded before any check, so even a failed or post-disconnect
            // transmission shows up in sent.
            Bytes cmd(command.begin(), command.end());
            card_.sent.push_back(cmd);
            answer.clear();
            // Once disconnected, the responder is not asked and the transmission fails.
            std::optional<Bytes> a = open_ ? card_.responder_(cmd) : std::nullopt;
            // An answer longer than maxRecv fails rather than being cut short.
            if (!a || a->size() > maxRecv) {
                card_.last_ = "Transmit:\n  scripted transmission failure\n  Failed.\n";
                return false;
            }
            answer = *a;
            card_.last_ =
                "Transmit:\n  answer: " + std::to_string(answer.size()) + " byte(s)\n  Success.\n";
            return true;
        }
        bool Disconnect() override {
            // Only the first Disconnect lowers the count, so the destructor's later call does not
            // count twice.
            if (open_) --card_.openConnections;
            open_ = false;
            return true;
        }

      private:
        ScriptedCard& card_;
        bool open_ = true;
    };

    std::string atr_;
    Responder responder_;
    std::string last_;
};

}  // namespace tavro::idcard::testing
