#pragma once
// The server side TLS context of the rigs: our identity and chain, no session resumption, and
// no automatic chain building (a leaf-only server really sends only its leaf).

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "rigs/tls/test_pki.hpp"

namespace tavro::rig {

std::unique_ptr<boost::asio::ssl::context> MakeServerContext(const ServerIdentity& identity);

}  // namespace tavro::rig
