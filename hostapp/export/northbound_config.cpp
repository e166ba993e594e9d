/*
 * Describes, checks and reads the export part of the configuration. The schema functions say what
 * a value must be, the apply functions copy checked values into the settings, and the finish
 * functions then fill in defaults that depend on the site and the history path, so they must run
 * last. The readers for password, PEM and user files refuse anything but small regular files and
 * return false with a message to show. The address parser serves both the schema and the exposure
 * warning, so the two agree on what an address is.
 */
#include "hostapp/export/northbound_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include "settings/json_file.h"

namespace hostapp {

namespace {

// The prefix: one or more topic levels separated by "/".
bool prefix_ok(const std::string& prefix) {
    // Each piece between slashes must pass topic_level_ok(). "a/b" gives "a" and "b" and passes;
    // "a//b" and "a/" both give an empty piece and fail.
    if (prefix.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = prefix.find('/', start);
        if (!topic_level_ok(prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// What "prefix" and "discovery_prefix" must be.
settings::NodePtr topic_levels() {
    return settings::custom("topic levels separated by \"/\", without \"+\" or \"#\"",
                            [](const Json::Value& v, const std::string&, std::vector<settings::Fault>&) {
                                return v.isString() && prefix_ok(v.asString());
                            });
}

// A member: absent leaves `out`.
void take(const Json::Value& o, const char* key, std::string& out) {
    // Leaving `out` alone is what keeps the defaults of the settings structs. A null `o` has no
    // members, so an absent object can be passed too.
    if (o.isMember(key)) out = o[key].asString();
}

}  // namespace

// "/" separates levels, "+" and "#" are MQTT's wildcards, and a NUL may not stand in an MQTT
// string.
bool topic_level_ok(const std::string& level) {
    if (level.empty()) return false;
    for (char c : level)
        if (c == '/' || c == '+' || c == '#' || c == '\0') return false;
    return true;
}

bool parse_listen_address(const std::string& given, std::string& address, int& port, std::string& error) {
    // A port alone ("9810", ":9810") is on the loopback address.
    const std::string text = given.find(':') == std::string::npos ? "127.0.0.1:" + given
                             : given.front() == ':'               ? "127.0.0.1" + given
                                                                  : given;
    // The last colon, as an IPv6 address has its own: "[::1]:9810" splits into "[::1]" and "9810".
    const std::size_t colon = text.rfind(':');
    // Set ahead for every refusal below and cleared on success. `address` and `port` are written
    // only once everything has passed.
    error = "\"" + given + "\" is not ADDRESS:PORT with a numeric address (e.g. \"127.0.0.1:9810\"), or a port";
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    // At most five digits, and at least one by the check above, so std::stol cannot throw; "99999"
    // gets through here and fails at the range check.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const long p = std::stol(digits);
    if (p > 65535) return false;
    // Large enough for either family. The bytes are not used; inet_pton only tells whether the
    // text is a numeric address.
    unsigned char buf[sizeof(struct in6_addr)];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
        // The brackets stay on, so a port can be appended again, and metrics_exposure_warning()
        // knows IPv6 by them.
        address = "[" + host + "]";
    } else {
        if (inet_pton(AF_INET, host.c_str(), buf) != 1) return false;
        address = host;
    }
    port = static_cast<int>(p);
    error.clear();
    return true;
}

bool read_password_file(const std::string& path, std::string& password, std::string& error, std::string* warning) {
    // A regular file of a line, as every other file is read: a device such as
    // /dev/zero or a FIFO is refused before reading.
    settings::Limits limits;
    limits.maxBytes = kPasswordFileMaxBytes;
    std::string text, why;
    if (!settings::read_file(path, text, why, limits)) {
        // "is not a regular file", "is larger than ...", or the system's reason.
        error = why.rfind("is ", 0) == 0 ? "the MQTT password file " + path + " " + why
                                         : "cannot read the MQTT password file " + path + ": " + why;
        return false;
    }
    // Without a newline find() gives npos and the whole text is the line. A file with CRLF line
    // ends would leave a "\r" in the password, so one is dropped.
    password = text.substr(0, text.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "the MQTT password file " + path + " holds no password";
        return false;
    }
    struct stat st {};
    // Only a notice: the password is already taken, and a failing stat() merely means no warning.
    // `warning` is not touched when there is nothing to tell.
    if (warning && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
        *warning =
            "the MQTT password file " + path + " can be read by every user of this computer (chmod o-r " + path + ")";
    return true;
}

settings::NodePtr mqtt_schema() {
    settings::ObjectPtr tls = settings::object();
    tls->key("ca_file", settings::text(1), settings::Required, "the CA that signed the broker's certificate")
        .key("cert_file", settings::text(1))
        .key("key_file", settings::text(1))
        .rule([](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
            // True when exactly one of the two is present. The isObject() test comes first because
            // isMember() may not be asked of a string or number.
            if (v.isObject() && v.isMember("cert_file") != v.isMember("key_file"))
                faults.push_back({path, "\"cert_file\" and \"key_file\" go together"});
        });
    settings::ObjectPtr m = settings::object();
    m->key("host", settings::text(1), settings::Required, "the broker's host name or address")
        .key("port", settings::integer(1, 65535))
        .key("client_id", settings::text(1, 65535))
        .key("username", settings::text(1))
        .key("password_file", settings::text(1))
        .key("tls", tls)
        .key("prefix", topic_levels())
        .key("keepalive_s", settings::integer(5, 65535))
        .key("outbox_max", settings::integer(1, 100000000))
        .key("outbox_file", settings::text(1))
        .key("discovery_prefix", topic_levels())
        .rule([](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
            // MQTT 3.1.1 allows no password without a user name. A user name alone is accepted.
            if (v.isObject() && v.isMember("password_file") && !v.isMember("username"))
                faults.push_back({settings::join(path, "password_file"), "needs \"username\" beside it"});
        });
    return m;
}

// Takes two forms, a string or an object, by trying the node that fits. Both inner nodes are
// captured by value because the returned node outlives this call.
settings::NodePtr metrics_listen_schema() {
    const settings::NodePtr address = settings::custom(
        "\"ADDRESS:PORT\" with a numeric address, e.g. \"127.0.0.1:9810\", or a port alone (on 127.0.0.1)",
        [](const Json::Value& v, const std::string&, std::vector<settings::Fault>&) {
            std::string host, error;
            int port = 0;
            return v.isString() && parse_listen_address(v.asString(), host, port, error);
        });
    settings::ObjectPtr tls = settings::object();
    tls->key("cert_file", settings::text(1), settings::Required, "the listener's certificate (PEM, its chain after it)")
        .key("key_file", settings::text(1), settings::Required, "the certificate's private key (PEM)");
    settings::ObjectPtr listen = settings::object();
    listen->key("address", address, settings::Required, "where Prometheus scrapes, ADDRESS:PORT")
        .key("tls", tls)
        .key("users_file", settings::text(1));
    return settings::custom(
        "\"ADDRESS:PORT\" with a numeric address, e.g. \"127.0.0.1:9810\", a port alone (on 127.0.0.1), or an "
        "object with \"address\", \"tls\" and \"users_file\"",
        [address, listen](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
            if (v.isObject()) {
                listen->check(v, path, faults);
                // True even when the object is wrong: its check has already put the precise faults
                // in `faults`, and false would add a general one.
                return true;
            }
            // The inner node's faults are collected apart and dropped, so a bad string is judged
            // by the outer text, which names the object form as well.
            std::vector<settings::Fault> own;
            address->check(v, path, own);
            return own.empty();
        });
}

void mqtt_site_rule(const Json::Value& file, const std::string&, std::vector<settings::Fault>& faults) {
    // A missing key reads as null on a const value, so a file without "mqtt" or without a text for
    // "site" passes here.
    if (!file.isObject() || !file["mqtt"].isObject() || !file["site"].isString()) return;
    if (!topic_level_ok(file["site"].asString()))
        faults.push_back({"site", "stands in every MQTT topic: no \"/\", \"+\" or \"#\""});
}

void apply_mqtt(const Json::Value& v, NorthboundSettings& out) {
    // Starts from fresh defaults and replaces out.mqtt whole, so nothing of an earlier value
    // lingers.
    MqttSettings s;
    take(v, "host", s.host);
    if (v.isMember("tls")) {
        MqttTls t;
        take(v["tls"], "ca_file", t.caFile);
        take(v["tls"], "cert_file", t.certFile);
        take(v["tls"], "key_file", t.keyFile);
        s.tls = t;
        // Set before "port" is read, so a port that is given wins: "tls" with "port" 1883 stays at
        // 1883, "tls" alone gives 8883.
        s.port = 8883;
    }
    if (v.isMember("port")) s.port = v["port"].asInt();
    take(v, "client_id", s.clientId);
    take(v, "username", s.username);
    take(v, "password_file", s.passwordFile);
    take(v, "prefix", s.prefix);
    if (v.isMember("keepalive_s")) s.keepaliveS = v["keepalive_s"].asInt();
    if (v.isMember("outbox_max")) s.outboxMax = static_cast<std::size_t>(v["outbox_max"].asLargestUInt());
    take(v, "outbox_file", s.outboxFile);
    take(v, "discovery_prefix", s.discoveryPrefix);
    out.mqtt = s;
}

void apply_metrics_listen(const Json::Value& v, NorthboundSettings& out) {
    // The short form carries an address only; the TLS and users settings are left as they are.
    if (!v.isObject()) {
        out.metricsListen = v.asString();
        return;
    }
    take(v, "address", out.metricsListen);
    // Without "tls" this reads from a null value and leaves both paths alone.
    take(v["tls"], "cert_file", out.metricsCertFile);
    take(v["tls"], "key_file", out.metricsKeyFile);
    take(v, "users_file", out.metricsUsersFile);
}

std::string metrics_exposure_warning(const NorthboundSettings& s) {
    std::string address, error;
    int port = 0;
    const bool login = !s.metricsUsersFile.empty(), tls = !s.metricsCertFile.empty();
    // Nothing to tell without a listener, with both protections, or for an address that does not
    // parse, which is the schema's to refuse.
    if (s.metricsListen.empty() || (login && tls) || !parse_listen_address(s.metricsListen, address, port, error))
        return std::string();
    const bool six = address.front() == '[';
    const std::string host = six ? address.substr(1, address.size() - 2) : address;
    in6_addr a6{};
    in_addr a4{};
    // Turns the text into binary so that the loopback test covers every spelling of an address.
    if (inet_pton(six ? AF_INET6 : AF_INET, host.c_str(), six ? static_cast<void*>(&a6) : static_cast<void*>(&a4)) != 1)
        return std::string();
    const bool loopback = six ? IN6_IS_ADDR_LOOPBACK(&a6) : (ntohl(a4.s_addr) >> 24) == 127;
    if (loopback) return std::string();
    if (login)
        return "\"metrics_listen\" " + s.metricsListen +
               " asks for a login without TLS: its users' passwords cross the network in the clear; give it "
               "\"tls\"";
    // Also reached with TLS but no login, since encryption alone keeps no reader out.
    return "\"metrics_listen\" " + s.metricsListen +
           " is reachable beyond this host without a login: anyone who reaches it reads the plant's state, its "
           "line errors and its history; give it \"users_file\" (and \"tls\")";
}

namespace {

// A small regular file, whole.
bool read_small_file(const std::string& path, const char* what, std::string& text, std::string& error) {
    constexpr off_t kMaxBytes = 64 * 1024;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the process's own. The type is then checked with fstat() on
    // the open descriptor, so it is that of the very file read below, even if the path is replaced
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // The message is built before close(), which could change errno.
        error = std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxBytes) {
        ::close(fd);
        error = std::string("the ") + what + " " + path +
                (S_ISREG(st.st_mode) ? " is larger than 64 KiB" : " is not a regular file");
        return false;
    }
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // read() may return less than asked, or be interrupted by a signal, so it is repeated up to
    // the size fstat() told. What a growing file gains after that is not read.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts the zero bytes left at the end when the file became shorter than its told size.
    text.resize(got);
    return true;
}

std::string trimmed(const std::string& s) {
    // "\r" counts as blank, so files with CRLF line ends work. "  a b " has its first character at
    // 2 and its last at 4, giving the three characters "a b".
    const std::size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

}  // namespace

bool read_pem_file(const std::string& path, std::string& text, std::string& error) {
    if (!read_small_file(path, "metrics listener's TLS file", text, error)) return false;
    // Only looks for the start of a block, which catches a wrong file early with a clear message;
    // whether the certificate or key itself is valid is not decided here.
    if (text.find("-----BEGIN ") == std::string::npos) {
        error = "the metrics listener's TLS file " + path + " holds no PEM block";
        return false;
    }
    return true;
}

bool read_users_file(const std::string& path, std::map<std::string, std::string>& users, std::string& error) {
    std::string text;
    if (!read_small_file(path, "metrics users file", text, error)) return false;
    // Emptied only once the file is read. A bad line further down returns false with the users
    // before it still in the map, so the map counts only when the result is true.
    users.clear();
    std::size_t at = 0;
    // Blank lines and comments count too, so the number in a message matches an editor's.
    for (int number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline; `at` then ends up past the text and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#') continue;
        // The first colon ends the name, as in basic authentication, where a user name cannot hold
        // one.
        const std::size_t colon = line.find(':');
        const std::string where = "the metrics users file " + path + " line " + std::to_string(number) + ": ";
        std::string name = colon == std::string::npos ? std::string() : trimmed(line.substr(0, colon));
        std::string hash = colon == std::string::npos ? std::string() : trimmed(line.substr(colon + 1));
        // A hash may stand in a matching pair of quotes. The size test keeps a lone quote from
        // counting as both ends, and an empty pair leaves an empty hash, refused below.
        if (hash.size() >= 2 && (hash.front() == '"' || hash.front() == '\'') && hash.back() == hash.front())
            hash = hash.substr(1, hash.size() - 2);
        if (name.empty() || hash.empty()) {
            error = where + "not NAME: HASH";
            return false;
        }
        // Only the four characters of the prefix are compared, which is enough to catch a plain
        // password; a shorter text simply compares unequal.
        if (hash.compare(0, 4, "$2b$") != 0 && hash.compare(0, 4, "$2y$") != 0 && hash.compare(0, 4, "$2a$") != 0) {
            error = where;
            error += "the hash of \"" + name + "\" is not a bcrypt hash (\"$2b$...\", \"$2y$...\")";
            return false;
        }
        // emplace() does not overwrite, so a second entry for a name is an error and not a silent
        // change of password.
        if (!users.emplace(name, hash).second) {
            error = where;
            error += "\"" + name + "\" is named twice";
            return false;
        }
    }
    // A file of comments alone is refused, because makeListener() takes an empty user map to mean
    // no login at all.
    if (users.empty()) {
        error = "the metrics users file " + path + " names no user";
        return false;
    }
    return true;
}

bool finish_northbound(NorthboundSettings& s, const std::string& site, const std::string& history,
                       std::vector<settings::Fault>& faults) {
    // Goes first because "notify" needs its outbox even when there is no "mqtt". A fault here
    // returns at once, so a missing MQTT outbox is told only after this one is mended.
    if (!finish_notify(s, history, faults)) return false;
    if (!s.mqtt) return true;
    if (s.mqtt->clientId.empty()) s.mqtt->clientId = "zemp-" + site;
    // A path that was given is kept; the history stands in only for an empty one, and the fault
    // follows when both are empty.
    if (s.mqtt->outboxFile.empty()) s.mqtt->outboxFile = history;
    if (s.mqtt->outboxFile.empty()) {
        faults.push_back({"mqtt.outbox_file",
                          "missing: without a history database, the transitions waiting for the "
                          "broker need a file of their own"});
        return false;
    }
    return true;
}

std::string notify_outbox_beside(const std::string& history) {
    const std::string ext = ".db";
    // The name must be longer than the extension, so a file called just ".db" is not cut to
    // nothing. Any other ending is kept: "site.sqlite" gives "site.sqlite-notify.db".
    if (history.size() > ext.size() && history.compare(history.size() - ext.size(), ext.size(), ext) == 0)
        return history.substr(0, history.size() - ext.size()) + "-notify.db";
    return history + "-notify.db";
}

bool finish_notify(NorthboundSettings& s, const std::string& history, std::vector<settings::Fault>& faults) {
    if (s.notify.isNull()) return true;
    // A path of its own wins and needs no history, so this comes before the test for an empty one.
    if (s.notify["outbox_file"].isString()) {
        s.notifyOutbox = s.notify["outbox_file"].asString();
        return true;
    }
    if (history.empty()) {
        faults.push_back({"notify.outbox_file",
                          "missing: without a history database, the events waiting for the "
                          "notification program need a file of their own"});
        return false;
    }
    s.notifyOutbox = notify_outbox_beside(history);
    return true;
}

}  // namespace hostapp
