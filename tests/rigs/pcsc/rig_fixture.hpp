#pragma once
// GoogleTest fixture over the PC/SC rig: a private pcscd per test (skipped, with the reason, where
// namespaces are not permitted), and virtual cards that the test inserts and removes.
//
//   class MyTest : public tavro::rig::PcscRigTest {};
//   TEST_F(MyTest, Reads) {
//     auto card = InsertCard(tavro::rig::ProfileFor(tavro::rig::kAtr20a, Identity()), 0);
//     ... PCSCLITE_CSOCK_NAME is already set for this process; Rig().Env() for child processes.
//   }

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rigs/pcsc/pcscd_rig.hpp"
#include "rigs/pcsc/test_pki.hpp"
#include "rigs/pcsc/virtual_card.hpp"

namespace tavro::rig {

class PcscRigTest : public ::testing::Test {
  protected:
    // Override to configure the readers.
    virtual RigOptions Options() const { return {}; }

    void SetUp() override {
        const std::string why = PcscdRig::UnavailableReason();
        if (!why.empty()) GTEST_SKIP() << "PC/SC rig unavailable: " << why;
        rig_ = std::make_unique<PcscdRig>(Options());
    }
    void TearDown() override {
        cards_.clear();
        rig_.reset();
    }

    PcscdRig& Rig() { return *rig_; }

    // A card in vpcd reader `slot`; it stays owned by the fixture until the test ends.
    VirtualCard& InsertCard(CardProfile profile, int slot = 0) {
        cards_.push_back(std::make_unique<VirtualCard>(std::move(profile)));
        VirtualCard& card = *cards_.back();
        if (!card.Insert(*rig_, slot))
            ADD_FAILURE() << "the card did not show up in slot " << slot << "\n" << rig_->Log();
        return card;
    }

    // The default identity (RSA-2048, DER size a multiple of 3), made once per process.
    static const CardIdentity& Identity() { return DefaultIdentity(); }

  private:
    std::unique_ptr<PcscdRig> rig_;
    std::vector<std::unique_ptr<VirtualCard>> cards_;
};

}  // namespace tavro::rig
