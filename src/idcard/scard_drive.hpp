#pragma once
// SCardDrive: the national ID card driver. One PC/SC object for the life of the process, one
// mutex held for the whole of every operation (so the object never sees two operations at
// once), and the reader certificate cache of ReadAll. A small value type: copies share all of it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "idcard/card_cache.hpp"
#include "model/errors.hpp"
#include "model/records.hpp"
#include "model/response.hpp"
#include "pcsc/card_api.hpp"

namespace tavro {

class SCardDrive {
  public:
    using Clock = std::function<idcard::TimePoint()>;

    // Over the given PC/SC object (tests pass scripted ones); the clock gives ReadAll's current
    // time (steady_clock by default). Establishes the context; a failure is logged and the driver
    // is made all the same.
    explicit SCardDrive(std::shared_ptr<pcsc::CardAccess> scard, Clock clock = {});

    // Signs the SHA-256 digest of the base64 `Data` with the card in reader `Name` after VERIFY of
    // `Pin`; a SignRes with the certificate text too when `WithCert` is set.
    Response Sign(const SignatureRequest& req) const;
    // `Pin` to `NewPin`: "Пин код амжилттай солигдлоо".
    Response ChangePin(const SignatureRequest& req) const;
    // Unblocks with `PukCode` and sets `NewPin`: "Пин код амжилттай шинэчилэгдлээ".
    Response ResetPin(const SignatureRequest& req) const;
    // The readers as CardInfo records (CardList).
    Response GetList() const;
    // The certificate of the card in reader `Name`, read anew: a CertList of one record.
    Response GetCert(const SignatureRequest& req) const;
    // The records of the cards in all readers through the cache; DeviceNotFound (slot 0) when
    // the listing fails. The records are shared with the cache and never changed.
    std::expected<CertList, ErrorCode> ReadAll() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

// The production driver over the system's pcsc-lite.
SCardDrive NewSCardDrive();
SCardDrive NewSCardDrive(std::shared_ptr<pcsc::CardAccess> scard, SCardDrive::Clock clock = {});

}  // namespace tavro
