// Sign-in for a board reached from another machine: HTTP Basic credentials checked against
// a file of salted, iterated hashes (PBKDF2-HMAC-SHA256), one "name:pbkdf2-sha256:ITER:SALT:
// HASH" a line. A credential that passed is remembered by its SHA-256, so a wall screen that
// asks every second does not pay the iterations each time.
#include <nettle/base64.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "board/board.h"

namespace {

// One parsed entry of the password file. board_users_load fills it only from a line that passed
// every check, so a stored user has a name, at least 8 salt bytes and exactly 32 hash bytes.
struct BoardUser {
    std::string name;
    unsigned iterations = 0;
    std::string salt, hash;  // bytes
};

// The mutex guards both members. They belong together: a remembered digest means something only
// for the users it was checked against, so replacing the list also clears the set.
struct BoardUsers {
    std::mutex m;
    std::vector<BoardUser> users;
    std::set<std::string> passed;  // SHA-256 of credentials that matched
};
BoardUsers board_users;

std::string board_hex(const std::string &b) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    // The byte must be unsigned: as a negative char, 0xaf shifted right by 4 would index before
    // the table. Here it gives 10 and 15, hence "af".
    for (unsigned char c : b) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// Accepts lower-case digits only, as board_hex writes them. "af" goes 10, then 10 * 16 + 15 = 175.
// On a bad digit, *out keeps the bytes decoded so far.
bool board_unhex(const std::string &h, std::string *out) {
    if (h.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; k++) {
            char c = h[k];
            int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (x < 0) return false;
            v = v * 16 + x;
        }
        out->push_back((char)v);
    }
    return true;
}

// The 32 bytes returned match the hash length the loader insists on and the length compared at
// sign-in; change all three together.
std::string board_pbkdf2(const std::string &password, const std::string &salt, unsigned iterations) {
    uint8_t out[32];
    pbkdf2_hmac_sha256(password.size(), (const uint8_t *)password.data(), iterations, salt.size(),
                       (const uint8_t *)salt.data(), sizeof out, out);
    return std::string((const char *)out, sizeof out);
}

std::string board_sha(const std::string &s) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, s.size(), (const uint8_t *)s.data());
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&c, sizeof d, d);
    return std::string((const char *)d, sizeof d);
}

}  // namespace

// The name must be non-empty, hold no colon and not start with '#', and iterations must lie
// between 1000 and 10,000,000, or board_users_load will not take the line as an entry.
std::string board_hash_entry(const std::string &name, const std::string &password, int iterations) {
    uint8_t salt[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so got advances by what arrived and the next
    // call fills the rest.
    while (got < sizeof salt) {
        ssize_t n = getrandom(salt + got, sizeof salt - got, 0);
        if (n > 0) got += (size_t)n;
    }
    std::string s((const char *)salt, sizeof salt);
    return name + ":pbkdf2-sha256:" + std::to_string(iterations) + ":" + board_hex(s) + ":" +
           board_hex(board_pbkdf2(password, s, (unsigned)iterations));
}

void board_users_reset() {
    std::lock_guard<std::mutex> lock(board_users.m);
    board_users.users.clear();
    board_users.passed.clear();
}

// Parses into a local list and installs it only when the whole file is good, so a failed reload
// leaves the earlier users in force.
bool board_users_load(const std::string &path, std::string *err) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    std::vector<BoardUser> users;
    char line[1024];
    int no = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f)) {
        // Counted before blank and '#' lines are skipped, so an error names the line as an editor
        // numbers it.
        no++;
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> p;
        size_t at = 0;
        // Splits at each colon and keeps empty fields: "a::b" gives three, the middle one empty.
        for (;;) {
            size_t c = l.find(':', at);
            p.push_back(l.substr(at, c == std::string::npos ? std::string::npos : c - at));
            if (c == std::string::npos) break;
            at = c + 1;
        }
        BoardUser u;
        char *end = nullptr;
        unsigned long it = p.size() == 5 ? strtoul(p[2].c_str(), &end, 10) : 0;
        // The field count comes first, since the later tests index p. Requiring *end to be zero
        // refuses "5000x", and the range refuses an empty number, read as 0, as well as one that
        // overflows.
        ok = p.size() == 5 && !p[0].empty() && p[1] == "pbkdf2-sha256" && end && !*end && it >= 1000 &&
             it <= 10'000'000 && board_unhex(p[3], &u.salt) && u.salt.size() >= 8 && board_unhex(p[4], &u.hash) &&
             u.hash.size() == 32;
        if (!ok) {
            *err = path + ":" + std::to_string(no) + ": not an entry of the form name:pbkdf2-sha256:ITER:SALT:HASH";
            break;
        }
        u.name = p[0];
        u.iterations = (unsigned)it;
        users.push_back(u);
    }
    fclose(f);
    if (ok && users.empty()) {
        *err = path + ": no entry";
        ok = false;
    }
    if (!ok) return false;
    std::lock_guard<std::mutex> lock(board_users.m);
    board_users.users = users;
    board_users.passed.clear();
    return true;
}

// Looks the credential up among those that passed and derives the hash only on a miss. The key is
// the digest of the base64 text as sent, so a hit needs no decoding.
bool board_signed_in(const char *authorization) {
    if (!authorization || strncmp(authorization, "Basic ", 6) != 0) return false;
    std::string b64 = authorization + 6;
    if (b64.size() > 1024) return false;
    std::string key = board_sha(b64);
    {
        // The lock is held for the lookup alone; the slow derivation below runs without it, so
        // other requests need not wait.
        std::lock_guard<std::mutex> lock(board_users.m);
        if (board_users.passed.count(key)) return true;
    }
    std::string plain(BASE64_DECODE_LENGTH(b64.size()) + 1, '\0');
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    // n goes in as the room in the buffer and comes back as the bytes decoded: "YTpi" has room for
    // 4 and yields the 3 bytes "a:b".
    size_t n = plain.size();
    if (!base64_decode_update(&ctx, &n, (uint8_t *)plain.data(), b64.size(), b64.c_str()) || !base64_decode_final(&ctx))
        return false;
    plain.resize(n);
    // The first colon ends the name, so a password may contain colons: "a:b:c" is user a with
    // password "b:c".
    size_t colon = plain.find(':');
    if (colon == std::string::npos) return false;
    std::string name = plain.substr(0, colon), password = plain.substr(colon + 1);
    BoardUser u;
    {
        std::lock_guard<std::mutex> lock(board_users.m);
        // Copies the entry so it can be used after unlocking. The loop runs to the end, so of two
        // entries with one name the later counts.
        for (const BoardUser &x : board_users.users)
            if (x.name == name) u = x;
    }
    // Loaded names are never empty, so an empty one here means nothing matched.
    if (u.name.empty()) return false;
    std::string h = board_pbkdf2(password, u.salt, u.iterations);
    // memeql_sec takes the same time wherever the bytes differ, so timing does not tell how much
    // of a hash agreed.
    if (!memeql_sec(h.data(), u.hash.data(), 32)) return false;
    std::lock_guard<std::mutex> lock(board_users.m);
    // Bounds the set at 1001 digests. Dropping them costs each user one more derivation, not a
    // failed sign-in.
    if (board_users.passed.size() > 1000) board_users.passed.clear();
    board_users.passed.insert(key);
    return true;
}
