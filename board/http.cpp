// The HTTP server (GNU libmicrohttpd): read-only, a cap on connections and a timeout for
// idle ones, TLS when given a certificate, sign-in when given a password file, and the
// same safety headers on every reply.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>

#include "board/board.h"

namespace {

// The running daemon and the TLS texts it was given. The option list passes pointers into the
// strings, so they live here and not in board_http_start.
struct BoardHttp {
    MHD_Daemon *d = nullptr;
    std::string cert, key;  // PEM, kept while the daemon runs
};
BoardHttp board_http;

// The page's own resources only: no inline script or style, no other origin, no frames.
const char board_csp[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// Every reply of board_answer goes out through here, errors included, so a header added here
// reaches them all. The body is copied because r is often a temporary that is gone before the
// daemon sends it.
MHD_Result board_send(MHD_Connection *c, const BoardReply &r, bool ask_sign_in = false) {
    MHD_Response *resp = MHD_create_response_from_buffer(r.body.size(), (void *)r.body.data(), MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection, as no reply can be built.
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, "Content-Type", r.type.c_str());
    MHD_add_response_header(resp, "Content-Security-Policy", board_csp);
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "X-Frame-Options", "DENY");
    MHD_add_response_header(resp, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(resp, "Cache-Control", "no-store");
    // Sent only with TLS, as browsers ignore it over plain HTTP. 31536000 seconds is 365 days.
    if (!board_cfg.tls_cert.empty()) MHD_add_response_header(resp, "Strict-Transport-Security", "max-age=31536000");
    if (!r.allow.empty()) MHD_add_response_header(resp, "Allow", r.allow.c_str());
    if (ask_sign_in) MHD_add_response_header(resp, "WWW-Authenticate", "Basic realm=\"qcboard\", charset=\"UTF-8\"");
    MHD_Result ret = MHD_queue_response(c, (unsigned)r.status, resp);
    // Queueing takes its own reference; this drops ours, whether or not queueing worked.
    MHD_destroy_response(resp);
    return ret;
}

// The library calls this for each request, on that connection's thread. The order of checks
// matters: method first, then sign-in, then the path, so without credentials a GET gets the same
// 401 for any path.
MHD_Result board_answer(void *, MHD_Connection *c, const char *url, const char *method, const char *, const char *,
                        size_t *upload_size, void **con_cls) {
    // A body is never read: the first call answers, and what follows is dropped.
    if (*con_cls == nullptr) *con_cls = (void *)1;
    // Zero tells the library that all the upload data was consumed.
    if (upload_size) *upload_size = 0;
    // HEAD takes the same route as GET; the library sends the headers and leaves out the body.
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
        return board_send(c, BoardReply{405, "text/plain; charset=utf-8", "Only GET and HEAD.\n", "GET, HEAD"});
    if (!board_cfg.users.empty() &&
        !board_signed_in(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)))
        return board_send(c, BoardReply{401, "text/plain; charset=utf-8", "Sign in.\n", ""}, true);
    // Null when the query has no address=, which board_route expects as "".
    const char *a = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "address");
    std::string path = url ? url : "/";
    if (path.empty() || path[0] != '/' || path.size() > 256)
        return board_send(c, BoardReply{400, "text/plain; charset=utf-8", "Bad request.\n", ""});
    return board_send(c, board_route(path, a ? a : ""));
}

bool board_read_file(const std::string &path, std::string *out, std::string *err) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() < 1 << 20) out->append(buf, n);
    // fread returns 0 both at the end and on an error, so ferror tells them apart, and must be
    // asked before the file is closed.
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) *err = path + ": cannot be read";
    return ok;
}

}  // namespace

// Settles the address first, then reads the certificate and key, then starts the daemon, so a bad
// setting is reported before any socket is opened.
bool board_http_start(int *port, std::string *err) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr *addr;
    // A thread per connection: a slow page (a board's whole history) holds up no other, and
    // the cap on connections is one count for the whole server.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    // Tries IPv4, then IPv6. inet_pton takes numeric addresses only, so a host name such as
    // "localhost" ends in the error below.
    if (inet_pton(AF_INET, board_cfg.listen_host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons((uint16_t)board_cfg.port);
        addr = (const sockaddr *)&v4;
    } else if (inet_pton(AF_INET6, board_cfg.listen_host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons((uint16_t)board_cfg.port);
        // addr points at a local, which is enough because the daemon binds before MHD_start_daemon
        // returns.
        addr = (const sockaddr *)&v6;
        flags |= MHD_USE_IPv6;
    } else {
        *err = "not an IP address: " + board_cfg.listen_host;
        return false;
    }
    // The certificate setting alone decides on TLS; the key's path is then read too, so both must
    // be set.
    bool tls = !board_cfg.tls_cert.empty();
    if (tls) {
        if (!board_read_file(board_cfg.tls_cert, &board_http.cert, err) ||
            !board_read_file(board_cfg.tls_key, &board_http.key, err))
            return false;
        flags |= MHD_USE_TLS;
    }
    // The list ends at the first MHD_OPTION_END. Without TLS the certificate's item becomes that
    // end and the key's is never reached. The 0 for connections per IP means no such limit,
    // leaving only the total.
    MHD_OptionItem opts[] = {
        {MHD_OPTION_SOCK_ADDR, 0, (void *)addr},
        {MHD_OPTION_CONNECTION_LIMIT, board_cfg.max_connections, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, board_cfg.idle_s, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, 0, nullptr},
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, (void *)board_http.cert.c_str()},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, (void *)board_http.key.c_str()},
        {MHD_OPTION_END, 0, nullptr},
    };
    // The port argument of 0 is not used, since MHD_OPTION_SOCK_ADDR carries both address and
    // port.
    board_http.d =
        MHD_start_daemon(flags, 0, nullptr, nullptr, board_answer, nullptr, MHD_OPTION_ARRAY, opts, MHD_OPTION_END);
    if (!board_http.d) {
        *err = "cannot listen on " + board_cfg.listen_host + " port " + std::to_string(board_cfg.port) +
               (tls ? " (or the certificate and key do not go together)" : "");
        return false;
    }
    // Asks for the port really bound: with port 0 in the settings the system picks a free one, and
    // the caller learns it here.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(board_http.d, MHD_DAEMON_INFO_BIND_PORT);
    *port = info ? info->port : board_cfg.port;
    return true;
}

// Clearing the pointer makes a second stop, or a stop after a failed start, do nothing.
void board_http_stop() {
    if (board_http.d) MHD_stop_daemon(board_http.d);
    board_http.d = nullptr;
}
