/*
 * Decides whether a request may go on to the WebSocket handshake and writes the plain HTTP
 * answers. Each answer passes through send, which allows any origin, matches keep-alive to the
 * request and writes synchronously, so the caller's read loop learns from the result whether to
 * read another request.
 */
#include "api/http_answers.hpp"

#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace tavro::api {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// prepare_payload comes last because it derives the length headers from the body and keep-alive
// set before it.
bool send(ConnSocket& socket, http::response<http::string_body>& res, const HttpRequest& req) {
    res.set(http::field::access_control_allow_origin, "*");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    error_code ec;
    http::write(socket, res, ec);
    return !ec && req.keep_alive();
}

}  // namespace

std::string_view PathOf(const HttpRequest& req) {
    const auto target = req.target();
    std::string_view t(target.data(), target.size());
    // Example: "/ws?token=1" gives "/ws". The view points into req, so it lives only as long as
    // the request.
    if (auto q = t.find('?'); q != t.npos) t = t.substr(0, q);
    return t;
}

bool AcceptableUpgrade(const HttpRequest& req) {
    if (!boost::beast::websocket::is_upgrade(req)) return false;
    if (req.method() != http::verb::get || req.version() < 11) return false;
    if (req.find(http::field::host) == req.end()) return false;
    const auto key = req[http::field::sec_websocket_key];
    // A key is 16 bytes in base64, 24 characters; a missing or longer key is refused here.
    if (key.empty() || key.size() > 24) return false;
    return req[http::field::sec_websocket_version] == "13";
}

bool AnswerUpgradeRequired(ConnSocket& socket, const HttpRequest& req) {
    http::response<http::string_body> res{http::status::upgrade_required, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Upgrade Required";
    return send(socket, res, req);
}

bool AnswerHttp(ConnSocket& socket, const HttpRequest& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    if (req.method() == http::verb::options) {
        // CORS preflight: any origin, the usual methods, whatever headers the page asks for.
        res.result(http::status::no_content);
        res.set(http::field::access_control_allow_methods, "GET,POST,HEAD,PUT,DELETE,PATCH");
        // Echoing the requested headers allows whatever the page asks for; Vary tells caches the
        // answer depends on that header.
        if (auto h = req[http::field::access_control_request_headers]; !h.empty()) {
            res.set(http::field::access_control_allow_headers, h);
            res.set(http::field::vary, "Access-Control-Request-Headers");
        }
    } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Not Found";
    }
    return send(socket, res, req);
}

}  // namespace tavro::api
