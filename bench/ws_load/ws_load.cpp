// Load tool for the local API, measured against its floor. Every request to the agent costs one
// HTTPS round trip to the calling system's account endpoint, so the floor is a bare WebSocket
// server that, per message, makes one keep-alive GET through libcurl to the same account stub and
// answers with the bytes the agent answers with. The agent and the floor run in child processes
// of their own, so that each one's CPU time (from /proc/<pid>/stat) is its own; the load, the
// account stub and the bare PKCS#11 loop run in this process.
//
// Rounds of agent and floor alternate (ABBA), each figure is the median over rounds, and the
// ratios agent/floor are printed for p50, p99, requests per second and CPU per request at 1, 8 and
// 64 connections, with the account stub's new TCP connections and TLS handshakes per 1,000
// requests. The signing scenario adds a bare C_Sign loop on the same SoftHSM token, and the
// agent's own PKCS#11 calls for one signature run bare. Prints its figures; asserts nothing.
//
//   ws_load [--rounds N] [--scale X] [--only list|sign] [--conns C]
//     N rounds per load (default 5; nine times as many, each a ninth as long, at one
//     connection); X scales the request counts; --only runs one scenario;
//     --conns runs one load (1, 8 or 64) instead of all three

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/server.hpp"
#include "pkcs11/ck.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "rigs/tls/server_tls.hpp"
#include "rigs/tls/test_pki.hpp"
#include "service/pk_service.hpp"
#include "util/base64.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- talking to the child processes: length-prefixed texts over pipes

void SendText(int fd, std::string_view text) {
    const auto len = static_cast<std::uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&len), sizeof len);
    frame.append(text);
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n <= 0) throw std::runtime_error("pipe write failed");
        done += static_cast<std::size_t>(n);
    }
}

bool ReadExactly(int fd, char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, out + done, len - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string ReceiveText(int fd) {
    std::uint32_t len = 0;
    if (!ReadExactly(fd, reinterpret_cast<char*>(&len), sizeof len))
        throw std::runtime_error("pipe closed");
    std::string text(len, '\0');
    if (!ReadExactly(fd, text.data(), len)) throw std::runtime_error("pipe closed");
    return text;
}

// Blocks until the other end of the pipe closes.
void AwaitClose(int fd) {
    char c = 0;
    while (::read(fd, &c, 1) > 0) {
    }
}

struct Child {
    pid_t pid = -1;
    int to = -1;    // our end of its input
    int from = -1;  // our end of its output
};

// Our ends of the pipes of the children forked so far: a later child must not hold them open, or
// an earlier child would never see its input close.
std::vector<int> parentEnds;

// Forks a child that runs body(in, out) and ends with _exit, so that none of this process's exit
// handlers (the SoftHSM rig removes its folder) run in it.
Child Spawn(const std::function<int(int, int)>& body) {
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        for (const int fd : parentEnds) ::close(fd);
        int rc = 1;
        try {
            rc = body(down[0], up[1]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        std::fflush(stderr);
        ::_exit(rc);
    }
    ::close(down[0]);
    ::close(up[1]);
    parentEnds.push_back(down[1]);
    parentEnds.push_back(up[0]);
    return Child{pid, down[1], up[0]};
}

void EndChild(Child& c) {
    ::close(c.to);
    ::close(c.from);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
}

// User plus system CPU time of a whole process, its finished threads included.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    // After the command come the fields from the third on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && (fields >> field); ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the account stub: HTTPS, keep-alive, several I/O threads, counting what it is asked to do

class AccountStub {
  public:
    AccountStub(const tavro::rig::ServerIdentity& identity, int threads)
        : ssl_(tavro::rig::MakeServerContext(identity)),
          ioc_(threads),
          acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, Accept(), asio::detached);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~AccountStub() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/z"; }
    long Connections() const { return connections_; }
    long Handshakes() const { return handshakes_; }
    long Requests() const { return requests_; }

  private:
    asio::awaitable<void> Accept() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++connections_;
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(ioc_, Session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> Session(tcp::socket socket) {
        auto token = asio::as_tuple(asio::use_awaitable);
        beast::ssl_stream<tcp::socket> stream(std::move(socket), *ssl_);
        if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, token); ec)
            co_return;
        ++handshakes_;
        beast::flat_buffer buffer;
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"code":200})";
        res.prepare_payload();
        for (;;) {
            http::request<http::string_body> req;
            if (auto [ec, n] = co_await http::async_read(stream, buffer, req, token); ec) break;
            ++requests_;
            res.keep_alive(req.keep_alive());
            if (auto [ec, n] = co_await http::async_write(stream, res, token); ec) break;
            if (!req.keep_alive()) break;
        }
    }

    std::unique_ptr<asio::ssl::context> ssl_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
    std::atomic<long> connections_{0};
    std::atomic<long> handshakes_{0};
    std::atomic<long> requests_{0};
};

// ---- the floor: a WebSocket server with a thread per connection, one GET per message

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t AppendTo(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void FloorConnection(tcp::socket socket, const std::string& account,
                     const std::unordered_map<std::string, std::string>& replies) {
    std::unique_ptr<CURL, CurlFree> easy(curl_easy_init());
    std::unique_ptr<curl_slist, SlistFree> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Authorization: Bearer t"));
    std::string body;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, account.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);

    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    beast::flat_buffer buf;
    std::string message;
    while (!ec) {
        ws.read(buf, ec);
        if (ec) break;
        message.assign(static_cast<const char*>(buf.cdata().data()), buf.size());
        buf.consume(buf.size());
        body.clear();
        if (curl_easy_perform(e) != CURLE_OK) break;
        const auto it = replies.find(message);
        ws.text(true);
        if (it != replies.end()) {
            ws.write(asio::buffer(it->second), ec);
        } else {
            ws.write(asio::buffer(message), ec);
        }
    }
}

int FloorMain(int in, int out) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string account = ReceiveText(in);
    std::unordered_map<std::string, std::string> replies;
    for (int n = std::stoi(ReceiveText(in)); n > 0; --n) {
        std::string request = ReceiveText(in);
        replies[request] = ReceiveText(in);
    }
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    SendText(out, std::to_string(acceptor.local_endpoint().port()));
    std::thread accepter([&] {
        for (;;) {
            tcp::socket socket(ioc);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (ec) continue;
            socket.set_option(tcp::no_delay(true), ec);
            std::thread(FloorConnection, std::move(socket), std::cref(account), std::cref(replies))
                .detach();
        }
    });
    accepter.detach();
    AwaitClose(in);
    return 0;
}

// ---- the agent: the service and its local API, as the program puts them together

int AgentMain(int in, int out) {
    const std::string account = ReceiveText(in);
    const auto& pki = tavro::rig::TestPki::Get();
    tavro::PkService::Options options;
    options.trust = pki.Trust();
    tavro::platform::PlatformInfo gi;
    gi.OSName = "linux";
    auto service =
        tavro::New(gi, {account, "", "", ""}, "bench", 0, std::make_shared<tavro::DeviceList>(),
                   tavro::rig::sharedRig().LibDir(), std::move(options));
    auto server = std::move(*tavro::api::NewServer());
    server->ResigerWs([svc = service.get()](std::string_view m, tavro::util::Cancellation cancel) {
        return svc->Handler(m, cancel);
    });
    if (auto r = server->Listen(0); !r) throw std::runtime_error("listen: " + r.error());
    SendText(out, std::to_string(server->Port()));
    AwaitClose(in);
    server->Stop();
    return 0;
}

// ---- the load

struct Round {
    double p50_us = 0;
    double p99_us = 0;
    double rps = 0;
    double cpu_us = 0;  // server CPU per request
    double connects = 0;
    double handshakes = 0;
    long requests = 0;
    int failures = 0;
};

using Ws = websocket::stream<tcp::socket>;

std::unique_ptr<Ws> Connect(asio::io_context& ioc, std::uint16_t port) {
    auto ws = std::make_unique<Ws>(ioc);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->handshake("127.0.0.1:" + std::to_string(port), "/ws");
    return ws;
}

std::string Ask(Ws& ws, const std::string& message) {
    beast::flat_buffer buf;
    ws.text(true);
    ws.write(asio::buffer(message));
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
}

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double Median(std::vector<double> v) {
    return Percentile(v, 0.5);
}

// One round: `conns` connections, each sends its warm-up messages and then `requests` messages
// one after the other; only the latter are timed.
Round RunRound(std::uint16_t port, pid_t server, const AccountStub& stub,
               const std::vector<std::string>& warmup, const std::string& message, int conns,
               int requests) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(conns));
    std::atomic<int> failures{0};
    // Latches rather than spinning: a waiting load thread must not take CPU from the server.
    std::latch ready(conns);
    std::latch go(1);
    std::latch finished(conns);
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(static_cast<std::size_t>(requests));
            bool counted = false;
            asio::io_context ioc;
            std::unique_ptr<Ws> ws;
            try {
                ws = Connect(ioc, port);
                for (const auto& w : warmup) Ask(*ws, w);
                ready.count_down();
                counted = true;
                go.wait();
                beast::flat_buffer buf;
                ws->text(true);
                for (int i = 0; i < requests; ++i) {
                    const auto start = Clock::now();
                    ws->write(asio::buffer(message));
                    ws->read(buf);
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    buf.consume(buf.size());
                }
            } catch (const std::exception&) {
                ++failures;
                if (!counted) {
                    ready.count_down();
                    go.wait();
                }
            }
            // Held open until every connection is done, so that the load stays even.
            finished.arrive_and_wait();
            boost::system::error_code ignored;
            if (ws) ws->close(websocket::close_code::normal, ignored);
        });
    }
    ready.wait();
    const double cpu0 = CpuSeconds(server);
    const long connects0 = stub.Connections();
    const long handshakes0 = stub.Handshakes();
    const auto start = Clock::now();
    go.count_down();
    finished.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu1 = CpuSeconds(server);
    const long connects1 = stub.Connections();
    const long handshakes1 = stub.Handshakes();
    for (auto& t : threads) t.join();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    Round r;
    r.failures = failures;
    r.requests = static_cast<long>(all.size());
    if (all.empty()) return r;
    r.p50_us = Percentile(all, 0.50);
    r.p99_us = Percentile(all, 0.99);
    r.rps = static_cast<double>(all.size()) / seconds;
    r.cpu_us = (cpu1 - cpu0) * 1e6 / static_cast<double>(all.size());
    r.connects = static_cast<double>(connects1 - connects0);
    r.handshakes = static_cast<double>(handshakes1 - handshakes0);
    return r;
}

struct Medians {
    double p50 = 0, p99 = 0, rps = 0, cpu = 0;
    double handshakes_per_k = 0;  // over all rounds
    double connects_per_k = 0;
    int failures = 0;
};

Medians Summarise(const std::vector<Round>& rounds) {
    std::vector<double> p50, p99, rps;
    double hs = 0, conn = 0, req = 0, cpu = 0;
    Medians m;
    for (const auto& r : rounds) {
        p50.push_back(r.p50_us);
        p99.push_back(r.p99_us);
        rps.push_back(r.rps);
        cpu += r.cpu_us * static_cast<double>(r.requests);
        hs += r.handshakes;
        conn += r.connects;
        req += static_cast<double>(r.requests);
        m.failures += r.failures;
    }
    m.p50 = Median(p50);
    m.p99 = Median(p99);
    m.rps = Median(rps);
    if (req > 0) {
        // Over all rounds together: a round's CPU time is counted in clock ticks (10 ms), too
        // coarse for a short round's figure on its own.
        m.cpu = cpu / req;
        m.handshakes_per_k = hs * 1000 / req;
        m.connects_per_k = conn * 1000 / req;
    }
    return m;
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

// ---- the bare token signature, on the same SoftHSM token the agent signs with

void Must(CK_RV rv, const char* what) {
    if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed");
}

class BareSigner {
  public:
    explicit BareSigner(const std::string& module) {
        void* h = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) throw std::runtime_error(::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(h, "C_GetFunctionList"));
        Must(get(&fn_), "C_GetFunctionList");
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        if (const CK_RV rv = fn_->C_Initialize(&args); rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            Must(rv, "C_Initialize");
        CK_ULONG count = 0;
        Must(fn_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        Must(fn_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        if (count == 0) throw std::runtime_error("no token");
        slot_ = slots[0];
        info_ = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        info_.resize(info_.size() + 32);
        Open();
    }

    // p50 in microseconds of the PKCS#11 calls the agent makes for one signature, on a session
    // of its own: list the slots with a token, open, log in, read each certificate's CKA_ID and
    // CKA_VALUE and each private key's type, CKA_ID, subject and modulus (size first, then value,
    // as a caller that does not know the sizes must), sign, log out, close.
    double SequenceP50(int count) {
        Close();  // the login belongs to the whole process: the standing session's must go
        std::vector<double> times;
        times.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            CK_ULONG slots = 0;
            Must(fn_->C_GetSlotList(CK_TRUE, nullptr, &slots), "C_GetSlotList");
            std::vector<CK_SLOT_ID> ids(slots);
            Must(fn_->C_GetSlotList(CK_TRUE, ids.data(), &slots), "C_GetSlotList");
            Open();
            CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
            CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
            Must(fn_->C_FindObjectsInit(session_, &tmpl, 1), "C_FindObjectsInit");
            CK_OBJECT_HANDLE certs[8];
            CK_ULONG n = 0;
            Must(fn_->C_FindObjects(session_, certs, 8, &n), "C_FindObjects");
            Must(fn_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
            for (CK_ULONG c = 0; c < n; ++c) {
                for (const CK_ATTRIBUTE_TYPE type : {CKA_ID, CKA_VALUE}) Read(certs[c], type);
            }
            for (const CK_ATTRIBUTE_TYPE type : {CKA_KEY_TYPE, CKA_ID, CKA_SUBJECT, CKA_MODULUS})
                Read(key_, type);
            SignOnce();
            Close();
            times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        Open();
        return Percentile(times, 0.5);
    }

    // p50 in microseconds of `count` signatures.
    double P50(int count) {
        std::vector<double> times;
        times.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            SignOnce();
            times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return Percentile(times, 0.5);
    }

  private:
    // A logged-in session and its private key.
    void Open() {
        Must(fn_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                &session_),
             "C_OpenSession");
        std::string pin = "1234";
        Must(fn_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                          pin.size()),
             "C_Login");
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
        Must(fn_->C_FindObjectsInit(session_, &tmpl, 1), "C_FindObjectsInit");
        CK_ULONG n = 0;
        Must(fn_->C_FindObjects(session_, &key_, 1, &n), "C_FindObjects");
        Must(fn_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
        if (n != 1) throw std::runtime_error("no key");
    }

    void Close() {
        Must(fn_->C_Logout(session_), "C_Logout");
        Must(fn_->C_CloseSession(session_), "C_CloseSession");
    }

    void Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        Must(fn_->C_GetAttributeValue(session_, object, &a, 1), "C_GetAttributeValue");
        std::vector<unsigned char> value(a.ulValueLen);
        a.pValue = value.data();
        Must(fn_->C_GetAttributeValue(session_, object, &a, 1), "C_GetAttributeValue");
    }

    void SignOnce() {
        CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
        Must(fn_->C_SignInit(session_, &mech, key_), "C_SignInit");
        unsigned char sig[512];
        CK_ULONG len = sizeof sig;
        Must(fn_->C_Sign(session_, info_.data(), info_.size(), sig, &len), "C_Sign");
    }

    CK_FUNCTION_LIST* fn_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
    std::vector<unsigned char> info_;
};

// One connection gets this many times the rounds, each this many times shorter: its latency
// depends most on which cores its three busy threads land on, which each round (new connections,
// new server threads) draws anew; a round's p50 can differ from the next one's by half, and the
// median of 45 rounds holds still where that of 5 did not.
constexpr int kOneConnectionRounds = 9;

struct Target {
    const char* name;
    std::uint16_t port;
    pid_t pid;
};

struct Scenario {
    std::string_view name;
    const char* title;
    std::vector<std::string> warmup;
    std::string message;
    int base_requests;  // per round at one connection
};

void PrintHeader() {
    std::printf(
        "%5s | %9s %9s %5s | %9s %9s %5s | %8s %8s %5s | %7s %7s %5s | %13s | %11s %11s | %s\n",
        "conns", "agent p50", "floor p50", "ratio", "agent p99", "floor p99", "ratio", "agent/s",
        "floor/s", "ratio", "agentCPU", "floorCPU", "ratio", "p99/p50 a / f", "hs/1k agent",
        "hs/1k floor", "failed");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    double scale = 1.0;
    std::string only;
    int onlyConns = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc)
            scale = std::max(0.01, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--conns") == 0 && i + 1 < argc)
            onlyConns = std::atoi(argv[++i]);
    }

    // Everything the children need is made before they are forked, while this process has one
    // thread.
    auto& rig = tavro::rig::sharedRig();
    rig.AddTokens({tavro::rig::Token("T562-bench", {tavro::rig::Cert(1)})});
    const auto& pki = tavro::rig::TestPki::Get();
    Child agent = Spawn(AgentMain);
    Child floor = Spawn(FloorMain);

    AccountStub stub(pki.Identity(pki.leaf), 4);
    SendText(agent.to, stub.Url());
    const auto agentPort = static_cast<std::uint16_t>(std::stoi(ReceiveText(agent.from)));

    const std::string list = R"({"token":"t","type":10})";
    const std::string listSlots = R"({"token":"t","type":562,"step":0})";
    const std::string sign =
        R"({"token":"t","type":562,"step":2,"slot":0,"index":0,"pin":"1234","data":")" +
        tavro::util::Base64Encode(std::string_view("benchmark data")) + "\"}";

    // The floor answers each message with what the agent answers.
    std::vector<std::pair<std::string, std::string>> replies;
    {
        asio::io_context ioc;
        auto ws = Connect(ioc, agentPort);
        for (const auto* m : {&list, &listSlots, &sign}) replies.emplace_back(*m, Ask(*ws, *m));
        ws->close(websocket::close_code::normal);
    }
    for (const auto& [request, reply] : replies) {
        if (reply.find("\"code\":200") == std::string::npos)
            std::printf("note: the agent answered %s with %.200s\n", request.c_str(),
                        reply.c_str());
    }
    SendText(floor.to, stub.Url());
    SendText(floor.to, std::to_string(replies.size()));
    for (const auto& [request, reply] : replies) {
        SendText(floor.to, request);
        SendText(floor.to, reply);
    }
    const auto floorPort = static_cast<std::uint16_t>(std::stoi(ReceiveText(floor.from)));
    const Target agentT{"agent", agentPort, agent.pid};
    const Target floorT{"floor", floorPort, floor.pid};

    BareSigner bare(rig.ModulePath(tavro::kTypeTridium));

    const Scenario scenarios[] = {
        {"list", "device list (type 10)", {list}, list, 4000},
        {"sign", "SoftHSM signature (type 562, step 2)", {listSlots, sign}, sign, 600},
    };
    std::printf(
        "ws_load: %d rounds per load (%d at one connection), agent and floor alternating; medians "
        "over rounds\n",
        rounds, kOneConnectionRounds * rounds);
    std::printf(
        "times in microseconds; CPU is the server process's per request, over all rounds\n");
    double signAgentP50 = 0, signFloorP50 = 0;
    std::vector<double> bareP50, sequenceP50;
    for (const auto& s : scenarios) {
        if (!only.empty() && s.name != only) continue;
        std::printf("\n%s\n", s.title);
        PrintHeader();
        for (const int conns : {1, 8, 64}) {
            if (onlyConns != 0 && conns != onlyConns) continue;
            // Fewer requests per connection as connections grow, so rounds take about as long.
            const int roundsHere = conns == 1 ? kOneConnectionRounds * rounds : rounds;
            const int perConn =
                std::max(10, static_cast<int>(scale * s.base_requests /
                                              (conns == 1 ? kOneConnectionRounds : conns / 2)));
            const bool signing = &s == &scenarios[1];
            // One full round of each, unmeasured: the pools of kept connections reach this load
            // (a shorter one may not reach the most requests in flight at once that a measured
            // round does).
            for (const Target* t : {&agentT, &floorT})
                (void)RunRound(t->port, t->pid, stub, s.warmup, s.message, conns, perConn);
            std::vector<Round> a, b;
            for (int r = 0; r < roundsHere; ++r) {
                const bool agentFirst = r % 2 == 0;
                for (int k = 0; k < 2; ++k) {
                    const Target& t = (k == 0) == agentFirst ? agentT : floorT;
                    auto round = RunRound(t.port, t.pid, stub, s.warmup, s.message, conns, perConn);
                    (&t == &agentT ? a : b).push_back(round);
                }
                if (signing && conns == 1) {
                    bareP50.push_back(bare.P50(70));
                    sequenceP50.push_back(bare.SequenceP50(15));
                }
            }
            const Medians ma = Summarise(a);
            const Medians mb = Summarise(b);
            if (signing && conns == 1) {
                signAgentP50 = ma.p50;
                signFloorP50 = mb.p50;
            }
            std::printf(
                "%5d | %9.1f %9.1f %5.2f | %9.1f %9.1f %5.2f | %8.0f %8.0f %5.2f | %7.1f %7.1f "
                "%5.2f | %6.2f %6.2f | %11.2f %11.2f | %d/%d\n",
                conns, ma.p50, mb.p50, Ratio(ma.p50, mb.p50), ma.p99, mb.p99, Ratio(ma.p99, mb.p99),
                ma.rps, mb.rps, Ratio(ma.rps, mb.rps), ma.cpu, mb.cpu, Ratio(ma.cpu, mb.cpu),
                Ratio(ma.p99, ma.p50), Ratio(mb.p99, mb.p50), ma.handshakes_per_k,
                mb.handshakes_per_k, ma.failures, mb.failures);
            std::fflush(stdout);
        }
    }
    if (!bareP50.empty()) {
        const double bareMedian = Median(bareP50);
        const double sequenceMedian = Median(sequenceP50);
        std::printf(
            "\nsigning at 1 connection: agent p50 %.1f us; bare C_Sign p50 %.1f us + floor p50 "
            "%.1f us = %.1f us; ratio %.2f\n",
            signAgentP50, bareMedian, signFloorP50, bareMedian + signFloorP50,
            Ratio(signAgentP50, bareMedian + signFloorP50));
        std::printf(
            "the agent's PKCS#11 calls bare (list slots, open, log in, read certificates and key, "
            "sign, log out, close) p50 %.1f us + floor p50 %.1f us = %.1f us; ratio %.2f\n",
            sequenceMedian, signFloorP50, sequenceMedian + signFloorP50,
            Ratio(signAgentP50, sequenceMedian + signFloorP50));
    }
    std::printf("account stub: %ld TCP connections, %ld TLS handshakes, %ld requests in all\n",
                stub.Connections(), stub.Handshakes(), stub.Requests());
    EndChild(agent);
    EndChild(floor);
    return 0;
}
