#pragma once
// The endpoint's plain HTTP side: which requests go on to the WebSocket upgrade, and the answers
// to the others (CORS preflight, 426, 404), each allowing any origin.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "api/conn_socket.hpp"

namespace tavro::api {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The request's path without its query.
std::string_view PathOf(const HttpRequest& req);

// An upgrade request that the WebSocket layer's accept takes: refusing the others here lets every
// refused handshake be answered with 426.
bool AcceptableUpgrade(const HttpRequest& req);

// The answers; each returns false when the connection is to end.
bool AnswerUpgradeRequired(ConnSocket& socket, const HttpRequest& req);
bool AnswerHttp(ConnSocket& socket, const HttpRequest& req);

}  // namespace tavro::api
