#pragma once
// What the server link's two loops share: the certificate cache and the one connection.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "model/records.hpp"
#include "net/ws_client.hpp"

namespace tavro {

// Lower-case serial -> the certificate last seen with it. Records are shared with readers that
// looked them up earlier: a change replaces a record, never edits it.
using CertCache = std::map<std::string, std::shared_ptr<const CertRes>>;

// Owns both locks, so the only order they can be taken in is the one that cannot deadlock: the
// cache's before the connection's. A pass over the cache holds it for reading and locks the
// connection for each write through the pass; the connection's lock alone gives no way to the
// cache.
class LinkState {
  public:
    // The connection, locked for as long as this lives (or until unlock): held around every
    // replacement of the connection and every write on it.
    class Conn {
      public:
        Conn(Conn&&) noexcept = default;
        Conn& operator=(Conn&&) noexcept = default;

        // None when there is no connection.
        std::shared_ptr<net::WsConn>& cli() noexcept { return *cli_; }
        void unlock() { lock_.unlock(); }
        void lock() { lock_.lock(); }

      private:
        friend class LinkState;
        Conn(std::mutex& mu, std::shared_ptr<net::WsConn>& cli) : lock_(mu), cli_(&cli) {}

        std::unique_lock<std::mutex> lock_;
        std::shared_ptr<net::WsConn>* cli_;
    };

    // The cache, held for reading for as long as this lives.
    class CertsRead {
      public:
        CertsRead(CertsRead&&) noexcept = default;

        const CertCache& certs() const noexcept { return state_->certs_; }
        // The connection, taken while the cache is held: the one order both are taken in.
        Conn lockConn() { return state_->lockConn(); }

      private:
        friend class LinkState;
        explicit CertsRead(LinkState& state) : lock_(state.certsMu_), state_(&state) {}

        std::shared_lock<std::shared_mutex> lock_;
        LinkState* state_;
    };

    Conn lockConn() { return Conn(wsMu_, wsCli_); }
    CertsRead readCerts() { return CertsRead(*this); }

    // The record of a lower-case serial; none when it was never seen.
    std::shared_ptr<const CertRes> findCert(const std::string& serial) const {
        std::shared_lock lock(certsMu_);
        const auto it = certs_.find(serial);
        return it == certs_.end() ? nullptr : it->second;
    }
    // Runs change(cache) with the cache held for writing.
    template <class Change>
    void updateCerts(Change&& change) {
        std::unique_lock lock(certsMu_);
        change(certs_);
    }

  private:
    mutable std::shared_mutex certsMu_;
    CertCache certs_;
    std::mutex wsMu_;
    std::shared_ptr<net::WsConn> wsCli_;
};

}  // namespace tavro
