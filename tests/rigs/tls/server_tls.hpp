#pragma once
// The server side TLS context of the rigs: our identity and chain, no automatic chain building
// (a leaf-only server really sends only its leaf), and no session resumption unless asked for
// (a server that offers it shows whether a client takes it up).

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "rigs/tls/test_pki.hpp"

namespace tavro::rig {

std::unique_ptr<boost::asio::ssl::context> MakeServerContext(const ServerIdentity& identity,
                                                             bool offerResumption = false);

}  // namespace tavro::rig
