#pragma once
// The state that the desktop shows in a status colour: the end of validity of a certificate, and
// the severity of a device's PIN-state line, which is drawn in the same colours.

namespace tavro {

enum certStatus : int {
    CertStatusNone = 0,      // no end known; nothing to show
    CertStatusValid = 1,     // more than 30 days left
    CertStatusExpiring = 2,  // 30 days or less left, more than nothing; a warning
    CertStatusExpired = 3,   // nothing left; an error
};

}  // namespace tavro
