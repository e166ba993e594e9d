// What a JSON settings document must look like, and the check of a document
// against it: every fault at once, each with the path of the value at fault.
//
// A schema is a tree of nodes built with the functions below:
//
//   settings::ObjectPtr app = settings::object();
//   app->key("diff_v", settings::number_or_text());
//   settings::ObjectPtr unit = settings::object();
//   unit->key("data_id", settings::integer(0, 4294967295LL), settings::Required).key("appSetting", app);
//   settings::ObjectPtr file = settings::object();
//   file->key("acSetting", settings::list(unit)).key("port", settings::text());
//   std::vector<settings::Fault> faults = settings::check(*file, document);
//
// An object refuses every key it does not know, naming the nearest known one
// ("did you mean"); a value of the wrong type or out of range names the value
// wanted and the value found. Rules over several values (two units with one data
// id) are checks added to the object that holds them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace settings {

// One fault: the path of the value ("acSetting[1].data_id"; empty for the
// document itself) and what is wrong with it.
struct Fault {
    std::string path;
    std::string text;
};

// One line for a person, after the name of the document: `configuration site.json:
// "acSetting[1].data_id": must be ...`, or for the document itself `configuration
// site.json: must be an object, not a list`.
std::string fault_line(const Fault& fault, const std::string& document);

// The path of a member ("acSetting[1].data_id"); control characters of the key are
// shown escaped ("\u000a").
std::string join(const std::string& path, const std::string& key);
std::string index(const std::string& path, unsigned i);

// A few words for a value as found: `the text "11"`, `a list`, `true`, `-3`.
std::string describe(const Json::Value& v);

// The known key a person most likely meant by `typed`, or empty: the same key in
// another case, a slip of a letter or two, or one that starts with or is a word of
// the other ("baudrate" -> "baud", "id" -> "data_id").
std::string nearest_key(const std::string& typed, const std::vector<std::string>& known);

class Node {
public:
    virtual ~Node() = default;
    // Adds the faults of `v`, found at `path`, to `faults`.
    virtual void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const = 0;
    // What a good value is, in a few words: "a whole number from 0 to 255".
    virtual std::string wanted() const = 0;
};
using NodePtr = std::shared_ptr<const Node>;

// Adds a fault "must be <wanted>, not <what v is>".
void wrong(const Node& node, const Json::Value& v, const std::string& path, std::vector<Fault>& faults);

enum Presence { Optional, Required };

// A rule over a whole value (an object's members together, a list's entries).
using Rule = std::function<void(const Json::Value& v, const std::string& path, std::vector<Fault>& faults)>;

class ObjectNode : public Node {
public:
    // A known key and what its value must be. `meaning`, when given, is said when
    // the key is missing.
    ObjectNode& key(const std::string& name, NodePtr node, Presence presence = Optional,
                    const std::string& meaning = std::string());
    // A key that is refused with a reason of its own rather than as unknown.
    ObjectNode& refuse(const std::string& name, const std::string& why);
    // A rule run over the object after its members were checked. It sees members
    // that may be faulty (their own faults are reported already) and should look
    // only at what it can read.
    ObjectNode& rule(Rule r);
    // What the object is for, for "must be an object (...)"; default "an object".
    ObjectNode& called(const std::string& what);

    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override;
    std::string wanted() const override { return what_; }

    std::vector<std::string> keys() const;
    // The node of a known key, or null.
    NodePtr member(const std::string& name) const;

private:
    struct Member {
        std::string name;
        NodePtr node;
        Presence presence;
        std::string meaning;
    };
    std::vector<Member> members_;
    std::vector<std::pair<std::string, std::string>> refused_;
    std::vector<Rule> rules_;
    std::string what_ = "an object";
};
using ObjectPtr = std::shared_ptr<ObjectNode>;

class ListNode : public Node {
public:
    explicit ListNode(NodePtr entry) : entry_(std::move(entry)) {}
    // Exactly n entries.
    ListNode& entries(unsigned n);
    // At most n entries.
    ListNode& atMost(unsigned n);
    ListNode& rule(Rule r);
    ListNode& called(const std::string& what);

    void check(const Json::Value& v, const std::string& path, std::vector<Fault>& faults) const override;
    std::string wanted() const override;

private:
    NodePtr entry_;
    long exact_ = -1;
    long most_ = -1;
    std::vector<Rule> rules_;
    std::string what_;
};
using ListPtr = std::shared_ptr<ListNode>;

ObjectPtr object();
ListPtr list(NodePtr entry);

// A whole number within [lo, hi].
NodePtr integer(long long lo, long long hi);
// A finite number within [lo, hi]; `unit` follows the bounds in messages ("seconds").
NodePtr number(double lo, double hi, const std::string& unit = std::string());
// A number, or a text that reads as one in full ("2.5").
NodePtr number_or_text();
// A text of at least `minBytes` and at most `maxBytes` bytes, without control
// characters.
NodePtr text(std::size_t minBytes = 0, std::size_t maxBytes = std::string::npos);
NodePtr boolean();
// A whole number, one of these.
NodePtr one_of(std::vector<long long> values);
// A text, one of these.
NodePtr one_of_texts(std::vector<std::string> values);
// `node`, or null.
NodePtr or_null(NodePtr node);
// Anything `test` accepts; `test` returns false for a value that is not `wanted`,
// or adds a fault of its own and returns true.
NodePtr custom(const std::string& wanted,
               std::function<bool(const Json::Value& v, const std::string& path, std::vector<Fault>& faults)> test);

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF); where not, `bad` is the offset of the first byte at fault.
bool valid_utf8(const std::string& s, std::size_t& bad);

// Every fault of `v` against `schema`; an object's members in the order of their
// keys. Every text and every key of `v`, wherever it stands, must be valid UTF-8
// first: one that is not is a fault at its path, and no other fault is told of it.
std::vector<Fault> check(const Node& schema, const Json::Value& v);

}  // namespace settings
