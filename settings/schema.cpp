/*
 * Checks a parsed JSON value against a tree of nodes and gathers the faults, each with the path of
 * the value it concerns, instead of stopping at the first. check() looks through the whole value
 * for text that is not UTF-8 and walks the schema only when there is none. Object and list nodes
 * hand their children on with a longer path, then run their own rules. Nodes mostly report through
 * wrong(), which sets the node's wanted() beside describe() of the value. The builder functions
 * near the end create the nodes.
 */
#include "settings/schema.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace settings {

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes from 0x80 up would be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insertion, deletion, change, swap of two neighbours) from a to b.
std::size_t edits(const std::string& a, const std::string& b) {
    const std::size_t n = a.size(), m = b.size();
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row and
    // column 0 are pure deletions and insertions, so the answer ends up in d[n][m].
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two swapped neighbours cost one edit: "prot" to "port" gives 1, where changing both
            // letters would give 2. The i and j tests keep the indexes two back within range.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// Splits a key at '_', '-' and '.'. Empty pieces are dropped, so "a__b" gives "a" and "b", and a
// key of separators alone gives no words.
std::vector<std::string> words(const std::string& key) {
    std::vector<std::string> out;
    std::string w;
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

std::string number_text(double v) {
    // Ten significant digits with sign, point and exponent stay well below 32 characters, whatever
    // the double.
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

void add(std::vector<Fault>& faults, const std::string& path, std::string text) {
    faults.push_back(Fault{path, std::move(text)});
}

// A whole number within two inclusive bounds. jsoncpp's isIntegral goes by value, so 5.0 is
// accepted like 5, while 5.5 is not.
class IntegerNode : public Node {
public:
    IntegerNode(long long lo, long long hi) : lo_(lo), hi_(hi) {}
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        if (!fits(v)) wrong(*this, v, path, faults);
    }
    std::string wanted() const override {
        return "a whole number from " + std::to_string(lo_) + " to " + std::to_string(hi_);
    }

private:
    bool fits(const Json::Value& v) const {
        if (!v.isIntegral()) return false;
        // Values from 0 up are compared unsigned, which also covers those beyond the signed range.
        // Each bound is cast only after its sign has been tested, as a negative one would turn
        // into a huge number. With bounds -5 to 10, 7 is judged here and -3 by the signed
        // comparison below.
        if (v.isUInt64())
            return hi_ >= 0 && v.asUInt64() <= static_cast<unsigned long long>(hi_) &&
                   (lo_ <= 0 || v.asUInt64() >= static_cast<unsigned long long>(lo_));
        return v.isInt64() && v.asInt64() >= lo_ && v.asInt64() <= hi_;
    }
    long long lo_, hi_;
};

class NumberNode : public Node {
public:
    NumberNode(double lo, double hi, std::string unit) : lo_(lo), hi_(hi), unit_(std::move(unit)) {}
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        // isNumeric comes first because asDouble may throw on other kinds. The isfinite test is
        // needed as well: a NaN is neither below lo_ nor above hi_ and would pass both
        // comparisons.
        if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < lo_ || v.asDouble() > hi_)
            wrong(*this, v, path, faults);
    }
    std::string wanted() const override {
        return "a number from " + number_text(lo_) + " to " + number_text(hi_) + (unit_.empty() ? "" : " " + unit_);
    }

private:
    double lo_, hi_;
    std::string unit_;
};

class NumberOrTextNode : public Node {
public:
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        if (v.isNumeric() && std::isfinite(v.asDouble())) return;
        if (v.isString()) {
            const std::string s = v.asString();
            char* end = nullptr;
            // strtod sets errno on a range error but never clears it, so an old value would be
            // mistaken for a failure here.
            errno = 0;
            const double d = std::strtod(s.c_str(), &end);
            // The conversion must use up the whole text: "12.5" passes, "12.5V" stops at the V and
            // fails. "1e999" fails through errno, and "nan" or "inf" through isfinite. Leading
            // blanks are skipped by strtod and so accepted; trailing ones are not.
            if (!s.empty() && end == s.c_str() + s.size() && errno == 0 && std::isfinite(d)) return;
        }
        wrong(*this, v, path, faults);
    }
    std::string wanted() const override { return "a number (or a text that reads as one)"; }
};

// A text whose length is counted in bytes, not characters, so "é" in UTF-8 counts as 2. A maximum
// of npos means no upper limit.
class TextNode : public Node {
public:
    TextNode(std::size_t minBytes, std::size_t maxBytes) : min_(minBytes), max_(maxBytes) {}
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        if (!v.isString() || v.asString().size() < min_ || v.asString().size() > max_) {
            wrong(*this, v, path, faults);
            return;
        }
        // A name, a path, a site: nothing in them moves a cursor or ends a line.
        for (char c : v.asString())
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                add(faults, path, "must hold no control characters, not " + describe(v));
                return;
            }
    }
    std::string wanted() const override {
        if (max_ != std::string::npos && min_ > 0)
            return "a text of " + std::to_string(min_) + " to " + std::to_string(max_) + " bytes";
        if (max_ != std::string::npos) return "a text of at most " + std::to_string(max_) + " bytes";
        return min_ > 0 ? "a text that is not empty" : "a text";
    }

private:
    std::size_t min_, max_;
};

class BoolNode : public Node {
public:
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        if (!v.isBool()) wrong(*this, v, path, faults);
    }
    std::string wanted() const override { return "true or false"; }
};

class OneOfNode : public Node {
public:
    explicit OneOfNode(std::vector<long long> values) : values_(std::move(values)) {}
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        // isInt64 guards asInt64, which throws for a whole number too large for it. The comparison
        // is by value, so 3.0 matches a listed 3.
        if (!v.isIntegral() || !v.isInt64() || std::find(values_.begin(), values_.end(), v.asInt64()) == values_.end())
            wrong(*this, v, path, faults);
    }
    std::string wanted() const override {
        std::string s = "one of ";
        for (std::size_t i = 0; i < values_.size(); ++i) s += (i ? ", " : "") + std::to_string(values_[i]);
        return s;
    }

private:
    std::vector<long long> values_;
};

class OneOfTextsNode : public Node {
public:
    explicit OneOfTextsNode(std::vector<std::string> values) : values_(std::move(values)) {}
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        // The comparison is exact, including upper and lower case.
        if (!v.isString() || std::find(values_.begin(), values_.end(), v.asString()) == values_.end())
            wrong(*this, v, path, faults);
    }
    std::string wanted() const override {
        std::string s = "one of ";
        for (std::size_t i = 0; i < values_.size(); ++i) s += (i ? ", \"" : "\"") + values_[i] + "\"";
        return s;
    }

private:
    std::vector<std::string> values_;
};

class OrNullNode : public Node {
public:
    explicit OrNullNode(NodePtr inner) : inner_(std::move(inner)) {}
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        if (v.isNull()) return;
        // The inner node's faults are collected apart so that a lone fault at this very path can
        // be reworded: "must be true or false" becomes "must be true or false or null". Faults
        // further down, or several at once, are passed on unchanged.
        std::vector<Fault> own;
        inner_->check(v, path, own);
        // A value of the wrong kind is told against what this node wants.
        if (own.size() == 1 && own[0].path == path)
            wrong(*this, v, path, faults);
        else
            faults.insert(faults.end(), own.begin(), own.end());
    }
    std::string wanted() const override { return inner_->wanted() + " or null"; }

private:
    NodePtr inner_;
};

class CustomNode : public Node {
public:
    using Test = std::function<bool(const Json::Value&, const std::string&, std::vector<Fault>&)>;
    CustomNode(std::string wanted, Test test) : wanted_(std::move(wanted)), test_(std::move(test)) {}
    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override {
        // A test returns false to get the standard "must be ..., not ..." fault. To word its own,
        // it adds them to `faults` and returns true; returning false as well would report the
        // value twice.
        if (!test_(v, path, faults)) wrong(*this, v, path, faults);
    }
    std::string wanted() const override { return wanted_; }

private:
    std::string wanted_;
    Test test_;
};

}  // namespace

// With document "site.json" and path "a.b" a missing key reads: site.json: "a.b": missing. An
// empty path stands for the whole document and is left out.
std::string fault_line(const Fault& fault, const std::string& document) {
    return document + ": " + (fault.path.empty() ? std::string() : "\"" + fault.path + "\": ") + fault.text;
}

// Extends a path by one key: "a" and "b" give "a.b", and an empty path gives just "b". Dots inside
// a key are kept as they are, so the result is for reading, not for finding the value again.
std::string join(const std::string& path, const std::string& key) {
    // A key comes from the file: control characters in it are shown escaped, so that
    // a fault stays one line.
    std::string shown;
    std::size_t bad = 0;
    // Decided once for the whole key: if any part of it is not UTF-8, every byte from 0x80 up is
    // escaped, including those of characters that are well formed.
    const bool utf8 = valid_utf8(key, bad);
    for (char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!utf8 && u >= 0x80) {
            // Bytes that are not UTF-8 shown as their values, so that the line is.
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", u);
            shown += b;
            continue;
        }
        if (u >= 0x20 && u != 0x7F) {
            shown += c;
            continue;
        }
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", u);
        shown += b;
    }
    return path.empty() ? shown : path + "." + shown;
}

// Entries count from 0, so the first one of "units" is "units[0]".
std::string index(const std::string& path, unsigned i) { return path + "[" + std::to_string(i) + "]"; }

std::string describe(const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue: return "null";
        case Json::booleanValue: return v.asBool() ? "true" : "false";
        case Json::intValue: return std::to_string(v.asLargestInt());
        case Json::uintValue: return std::to_string(v.asLargestUInt());
        case Json::realValue: return number_text(v.asDouble());
        case Json::stringValue: {
            // One line, and not the whole of a long text.
            const std::string s = v.asString();
            std::string shown;
            // Only the first 24 bytes are shown, with control characters below 0x20 as '?'. A text
            // of 25 bytes or more ends in "..." inside the quotes.
            for (char c : s.substr(0, 24)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
            return "the text \"" + shown + (s.size() > 24 ? "...\"" : "\"");
        }
        case Json::arrayValue: return "a list";
        case Json::objectValue: return "an object";
    }
    return "a value";
}

// Gives the known key most like the typed one, or an empty string when none is close. Lower scores
// win: 0 for a difference in case only, then 1 or 2 for that many edits, 4 for a common beginning,
// 5 for a shared word; 100 means no match.
std::string nearest_key(const std::string& typed, const std::vector<std::string>& known) {
    const std::string t = lower(typed);
    // Keys of up to four characters may differ by one edit, longer ones by two. The test below
    // also wants fewer edits than the shorter key has characters; otherwise "a" would match "b",
    // as one change turns any single letter into another.
    const std::size_t allowed = t.size() <= 4 ? 1 : 2;
    std::string best;
    std::size_t bestScore = 100;
    for (const std::string& k : known) {
        const std::string l = lower(k);
        std::size_t score = 100;
        if (l == t) {
            score = 0;
        } else if (const std::size_t d = (t.size() > l.size() ? t.size() - l.size() : l.size() - t.size()) > allowed
                                             ? allowed + 1  // more edits than allowed, whatever they are
                                             : edits(t, l);
                   d <= allowed && d < std::min(t.size(), l.size())) {
            score = d;
        } else if (std::min(t.size(), l.size()) >= 3 && (l.rfind(t, 0) == 0 || t.rfind(l, 0) == 0)) {
            // One key begins with the other, in either direction: "temp" finds "temperature". At
            // least three characters are required, so that one or two letters do not match every
            // key starting with them.
            score = 4;
        } else if (t.size() >= 2) {
            // A typed key that is one word of a known key, as "port" in "mqtt_port", or, in the
            // second loop, a known key that is one word of the typed one.
            for (const std::string& w : words(l))
                if (w == t) score = 5;
            for (const std::string& w : words(t))
                if (w.size() >= 2 && w == l) score = 5;
        }
        // Strictly less, so among equal scores the key declared first is kept.
        if (score < bestScore) {
            bestScore = score;
            best = k;
        }
    }
    return best;
}

// Reads, for instance: must be true or false, not the text "yes".
void wrong(const Node& node, const Json::Value& v, const std::string& path, std::vector<Fault>& faults) {
    add(faults, path, "must be " + node.wanted() + ", not " + describe(v));
}

// ---- objects ----

ObjectNode& ObjectNode::key(const std::string& name, NodePtr node, Presence presence, const std::string& meaning) {
    // Members keep the order in which they were added; it decides the order of the "missing"
    // faults and which of two equally near keys is suggested. If a name is added twice, lookups
    // find the first.
    members_.push_back(Member{name, std::move(node), presence, meaning});
    return *this;
}

ObjectNode& ObjectNode::refuse(const std::string& name, const std::string& why) {
    // Gives a key that is not accepted its own explanation in place of "unknown key". Members are
    // looked up first, so a name that is also a member is checked as one.
    refused_.emplace_back(name, why);
    return *this;
}

ObjectNode& ObjectNode::rule(Rule r) {
    rules_.push_back(std::move(r));
    return *this;
}

ObjectNode& ObjectNode::called(const std::string& what) {
    what_ = what;
    return *this;
}

// Refused names are left out, so they are never suggested or listed as known keys.
std::vector<std::string> ObjectNode::keys() const {
    std::vector<std::string> out;
    for (const Member& m : members_) out.push_back(m.name);
    return out;
}

NodePtr ObjectNode::member(const std::string& name) const {
    for (const Member& m : members_)
        if (m.name == name) return m.node;
    return nullptr;
}

void ObjectNode::check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const {
    // Anything but an object gives one fault and ends the check here, so the rules below are
    // handed objects only.
    if (!v.isObject()) {
        wrong(*this, v, path, faults);
        return;
    }
    const std::vector<std::string> known = keys();
    for (const std::string& name : v.getMemberNames()) {
        const std::string at = join(path, name);
        if (const NodePtr node = member(name)) {
            node->check(v[name], at, faults);
            continue;
        }
        const auto refused =
            std::find_if(refused_.begin(), refused_.end(),
                         [&](const std::pair<std::string, std::string>& r) { return r.first == name; });
        if (refused != refused_.end()) {
            add(faults, at, refused->second);
            continue;
        }
        std::string text = "unknown key";
        // The hint depends on what is known: the nearest key if there is one, otherwise a note
        // that no keys are taken, or the full list when it has at most eight entries. A longer
        // list is left out and the text stays "unknown key".
        const std::string near = nearest_key(name, known);
        if (!near.empty()) {
            text += "; did you mean \"" + near + "\"?";
        } else if (known.empty()) {
            text += "; " + (path.empty() ? std::string("this document") : "\"" + path + "\"") + " takes no keys";
        } else if (known.size() <= 8) {
            text += " (known keys:";
            for (std::size_t i = 0; i < known.size(); ++i) text += (i ? ", \"" : " \"") + known[i] + "\"";
            text += ")";
        }
        add(faults, at, text);
    }
    // Missing keys are reported after the faults of those present, under the path they would have
    // had. A key that is present with null counts as present; whether null will do is up to its
    // node.
    for (const Member& m : members_)
        if (m.presence == Required && !v.isMember(m.name))
            add(faults, join(path, m.name), "missing" + (m.meaning.empty() ? std::string() : " (" + m.meaning + ")"));
    // Rules run even when members were missing or at fault, so a rule has to test that a member is
    // there and of the right kind before using it.
    for (const Rule& r : rules_) r(v, path, faults);
}

// ---- lists ----

ListNode& ListNode::entries(unsigned n) {
    // A negative exact_ or most_ means that no such limit was set, which is why the tests below
    // ask for >= 0.
    exact_ = n;
    return *this;
}

ListNode& ListNode::atMost(unsigned n) {
    most_ = n;
    return *this;
}

ListNode& ListNode::rule(Rule r) {
    rules_.push_back(std::move(r));
    return *this;
}

ListNode& ListNode::called(const std::string& what) {
    // Changes only the wording that wanted() returns; the check itself stays the same.
    what_ = what;
    return *this;
}

std::string ListNode::wanted() const {
    if (!what_.empty()) return what_;
    return exact_ >= 0 ? "a list of " + std::to_string(exact_) + " entries" : "a list";
}

void ListNode::check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const {
    if (!v.isArray()) {
        wrong(*this, v, path, faults);
        return;
    }
    // A wrong number of entries ends the check before entries and rules are looked at, so a rule
    // on such a list may count on the length, though not on the entries being free of faults.
    if (exact_ >= 0 && v.size() != static_cast<Json::ArrayIndex>(exact_)) {
        add(faults, path, "must have " + std::to_string(exact_) + " entries, not " + std::to_string(v.size()));
        return;
    }
    if (most_ >= 0 && v.size() > static_cast<Json::ArrayIndex>(most_)) {
        add(faults, path, "must have at most " + std::to_string(most_) + " entries, not " + std::to_string(v.size()));
        return;
    }
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) entry_->check(v[i], index(path, i), faults);
    for (const Rule& r : rules_) r(v, path, faults);
}

// ---- builders ----

ObjectPtr object() { return std::make_shared<ObjectNode>(); }
// Returns the list's own pointer type rather than a NodePtr, so that entries(), atMost(), rule()
// and called() can still be applied to it.
ListPtr list(NodePtr entry) { return std::make_shared<ListNode>(std::move(entry)); }
NodePtr integer(long long lo, long long hi) { return std::make_shared<IntegerNode>(lo, hi); }
NodePtr number(double lo, double hi, const std::string& unit) { return std::make_shared<NumberNode>(lo, hi, unit); }
NodePtr number_or_text() { return std::make_shared<NumberOrTextNode>(); }
NodePtr text(std::size_t minBytes, std::size_t maxBytes) { return std::make_shared<TextNode>(minBytes, maxBytes); }
NodePtr boolean() { return std::make_shared<BoolNode>(); }
NodePtr one_of(std::vector<long long> values) { return std::make_shared<OneOfNode>(std::move(values)); }
NodePtr one_of_texts(std::vector<std::string> values) { return std::make_shared<OneOfTextsNode>(std::move(values)); }
NodePtr or_null(NodePtr node) { return std::make_shared<OrNullNode>(std::move(node)); }
NodePtr custom(const std::string& wanted,
               std::function<bool(const Json::Value&, const std::string&, std::vector<Fault>&)> test) {
    return std::make_shared<CustomNode>(wanted, std::move(test));
}

// Tells whether `s` is well-formed UTF-8. On false, `bad` is the offset of the first byte of the
// sequence that failed. On true it means nothing: it holds the start of the last character, or is
// untouched for an empty text.
bool valid_utf8(const std::string& s, std::size_t& bad) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        bad = i;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
        // `more` is the number of bytes that follow the lead byte. 0xC0 and 0xC1 are not leads,
        // since they could only encode ASCII in two bytes. For "é", 0xC3 0xA9, more is 1 and the
        // loop moves on by 2.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            // A continuation byte with no lead before it, 0xC0, 0xC1, or anything above 0xF4.
            return false;
        }
        // The last byte needed is at i + more, which must be below n: a three-byte character
        // starting at offset 1 needs a text of at least 4 bytes. This keeps the loop below within
        // the text.
        if (i + more >= n) return false;  // cut short
        for (std::size_t k = 1; k <= more; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + k]);
            // Only the second byte has the narrowed bounds; later ones take the full continuation
            // range.
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
        }
        i += more + 1;
    }
    return true;
}

namespace {

std::string byte_text(unsigned char b) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", b);
    return t;
}

// The faults of texts and keys that are not UTF-8, anywhere in `v`; true when
// there were any.
bool utf8_faults(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) {
    // Nested calls append to the same list, so comparing its size at the end also covers faults
    // found deeper down.
    const std::size_t before = faults.size();
    std::size_t bad = 0;
    if (v.isString()) {
        const std::string s = v.asString();
        if (!valid_utf8(s, bad))
            add(faults, path,
                "must be UTF-8 text, not bytes that are not (" + byte_text(static_cast<unsigned char>(s[bad])) +
                    " at byte " + std::to_string(bad + 1) + ")");
    } else if (v.isObject()) {
        // A bad key is reported with its bytes escaped by join(), and the value under it is not
        // visited. Offsets are told from 1, so a fault at the first byte reads "at byte 1".
        for (const std::string& name : v.getMemberNames()) {
            if (!valid_utf8(name, bad)) {
                add(faults, join(path, name),
                    "the key must be UTF-8 text, not bytes that are not (" +
                        byte_text(static_cast<unsigned char>(name[bad])) + " at byte " + std::to_string(bad + 1) + ")");
                continue;
            }
            utf8_faults(v[name], join(path, name), faults);
        }
    } else if (v.isArray()) {
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) utf8_faults(v[i], index(path, i), faults);
    }
    return faults.size() != before;
}

}  // namespace

// An empty result means that the value fits the schema. Encoding faults are returned alone: the
// schema walk quotes texts through describe(), which would copy the broken bytes into its own
// faults.
std::vector<Fault> check(const Node& schema, const Json::Value& v) {
    std::vector<Fault> faults;
    // Texts go out in metric labels, MQTT topics and payloads, logs and pages,
    // all of which take UTF-8 only.
    if (utf8_faults(v, std::string(), faults)) return faults;
    schema.check(v, std::string(), faults);
    return faults;
}

}  // namespace settings
