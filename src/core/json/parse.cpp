#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/json/node.h"
#include "core/json/value.h"
#include "core/text.h"

namespace ambrel::json {

Position position_of_index(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

namespace {

// Reading stops at the first problem. Two kinds of position are reported: "after"
// the bytes consumed so far, and "at" the byte looked at but not consumed.
//
// One reader builds either tree: positioned nodes (`Node`), or generic values
// (`Value`) straight from the text, so that a generic value costs one tree, not a
// node tree and then its copy. A node tree can be kept as far as the text is well
// formed: every value that began is in it, the ones cut short by the problem marked
// unfinished (record readers report problems of their own met before it).
template <class Tree>
class Parser {
    static constexpr bool kNodes = std::is_same_v<Tree, Node>;

public:
    explicit Parser(std::string_view s) : s_(s) {}

    const std::string& error() const { return error_; }

    // The document's value; false with error() set at the first problem. `root` then
    // holds what was read (nodes only; `root.end` is 0 when no value began).
    bool document(Tree& root) {
        if (!value(root, kMaxDepth + 1)) return false;
        skip_ws();
        if (i_ < s_.size()) return fail_at("trailing characters");
        return true;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::string error_;

    bool fail_after(std::string_view what, std::size_t index) {
        const Position p = position_of_index(s_, index);
        error_ = fmt::format("{} at line {} column {}", what, p.line, p.column);
        return false;
    }
    bool fail_after(std::string_view what) { return fail_after(what, i_); }
    bool fail_at(std::string_view what) { return fail_after(what, i_ + 1); }

    void skip_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
    }
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    static void set(Node& out, bool b) { out.data = b; }
    static void set(Value& out, bool b) { out = b; }
    static void set(Node& out, const Number& n) { out.data = n; }
    static void set(Value& out, const Number& n) {
        switch (n.type) {
            case Number::Type::Unsigned: out = n.u; break;
            case Number::Type::Signed: out = n.i; break;
            case Number::Type::Float: out = n.d; break;
        }
    }
    static std::string& make_string(Node& out) { return out.data.template emplace<std::string>(); }
    static std::string& make_string(Value& out) {
        out = Value(Value::value_t::string);
        return *out.template get_ptr<std::string*>();
    }

    // A value that does not begin (end of text, a byte no value starts with, nesting
    // too deep) leaves `out` untouched; one that began and fails is marked unfinished.
    bool value(Tree& out, int depth) {
        skip_ws();
        if (at_end()) return fail_at("EOF while parsing a value");
        const char c = peek();
        const std::size_t begin = i_;
        bool ok;
        switch (c) {
            case 'n':
                ok = ident("null");
                if constexpr (!kNodes) out = nullptr;  // a node to fill is null already
                break;
            case 't': ok = ident("true"), set(out, true); break;
            case 'f': ok = ident("false"), set(out, false); break;
            case '"': ++i_, ok = string(make_string(out)); break;
            case '[':
                if (depth == 1) return fail_at("recursion limit exceeded");
                ok = array(out, depth - 1);
                break;
            case '{':
                if (depth == 1) return fail_at("recursion limit exceeded");
                ok = object(out, depth - 1);
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    Number n;
                    ok = number(n);
                    set(out, n);
                } else {
                    return fail_at("expected value");
                }
        }
        if constexpr (kNodes) {
            out.begin = static_cast<std::uint32_t>(begin);
            out.end = ok ? static_cast<std::uint32_t>(i_) : Node::kUnfinished;
        }
        return ok;
    }

    bool ident(std::string_view word) {
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (at_end()) return fail_after("EOF while parsing a value");
            if (s_[i_++] != word[k]) return fail_after("expected ident");
        }
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(Number& n) {
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) ++i_;
        if (at_end()) return fail_after("EOF while parsing a value");
        const char first = s_[i_++];
        if (first == '0') {
            if (!at_end() && digit(peek())) return fail_at("invalid number");
        } else if (!digit(first)) {
            return fail_after("invalid number");
        }
        while (!at_end() && digit(peek())) ++i_;
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++i_;
            const std::size_t digits = i_;
            while (!at_end() && digit(peek())) ++i_;
            if (i_ == digits) return at_end() ? fail_at("EOF while parsing a value") : fail_at("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return fail_after("EOF while parsing a value");
            if (!digit(s_[i_++])) return fail_after("invalid number");
            while (!at_end() && digit(peek())) ++i_;
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + i_;
        if (!is_float) {
            if (negative) {
                std::int64_t v;
                // "-0" stays a (negative zero) double, as a signed zero cannot be an integer.
                if (std::from_chars(b, e, v).ec == std::errc{} && v != 0) {
                    n.type = Number::Type::Signed;
                    n.i = v;
                    return true;
                }
            } else {
                std::uint64_t v;
                if (std::from_chars(b, e, v).ec == std::errc{}) {
                    n.type = Number::Type::Unsigned;
                    n.u = v;
                    return true;
                }
            }
            // Integers beyond 64 bits are read as doubles.
        }
        double d = 0;
        const auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) {
            if (!underflows(std::string_view(b, static_cast<std::size_t>(e - b))))
                return fail_after("number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc{} || !std::isfinite(d)) {
            return fail_after("number out of range");
        }
        n.type = Number::Type::Float;
        n.d = d;
        return true;
    }

    // Whether a number text that did not fit a double is too small (rather than too
    // large): its decimal magnitude, from the digits and the exponent, is negative.
    static bool underflows(std::string_view t) {
        std::size_t k = t[0] == '-' ? 1 : 0;
        long long magnitude = 0;
        bool seen_nonzero = false;
        for (; k < t.size() && t[k] != 'e' && t[k] != 'E'; ++k) {
            if (t[k] == '.') continue;
            if (t[k] != '0') {
                seen_nonzero = true;
                break;
            }
        }
        if (!seen_nonzero) return true;
        // Digits before the point (after leading zeros), or minus the zeros after it.
        const std::size_t dot = t.find('.');
        const std::size_t exp_pos = t.find_first_of("eE");
        const std::size_t int_end = std::min(dot, exp_pos);
        const std::size_t first = t.find_first_not_of("-0.", 0);
        if (first < int_end) {
            magnitude = static_cast<long long>(int_end - first);
        } else {
            magnitude = -static_cast<long long>(first - dot - 1);
        }
        if (exp_pos != std::string_view::npos) {
            std::size_t j = exp_pos + 1;
            bool neg = false;
            if (t[j] == '+' || t[j] == '-') neg = t[j++] == '-';
            long long ev = 0;
            for (; j < t.size(); ++j) ev = std::min<long long>(ev * 10 + (t[j] - '0'), 1LL << 40);
            magnitude += neg ? -ev : ev;
        }
        return magnitude < 0;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return fail_after("EOF while parsing a string");
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s_[i_++]);
            if (h < 0) return fail_after("invalid escape");
            out = (out << 4) | static_cast<unsigned>(h);
        }
        return true;
    }

    // The opening quote is consumed; reads up to and including the closing quote.
    bool string(std::string& out) {
        bool non_ascii = false;
        for (;;) {
            const std::size_t run = i_;
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                non_ascii |= c >= 0x80;
                ++i_;
            }
            out.append(s_.data() + run, i_ - run);
            if (at_end()) return fail_after("EOF while parsing a string");
            const char c = s_[i_++];
            if (c == '"') break;
            if (c != '\\') return fail_after("control character (\\u0000-\\u001F) found while parsing a string");
            if (at_end()) return fail_after("EOF while parsing a string");
            switch (s_[i_++]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned n;
                    if (!hex4(n)) return false;
                    if (n >= 0xDC00 && n <= 0xDFFF) return fail_after("lone trailing surrogate in hex escape");
                    if (n >= 0xD800 && n <= 0xDBFF) {
                        if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            if (at_end()) return fail_after("EOF while parsing a string");
                            ++i_;
                            return fail_after("unexpected end of hex escape");
                        }
                        i_ += 2;
                        unsigned lo;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail_after("lone leading surrogate in hex escape");
                        n = 0x10000 + ((n - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    text::append_utf8(out, n);
                    break;
                }
                default:
                    return fail_after("invalid escape");
            }
        }
        if (non_ascii && !text::is_valid_utf8(out)) return fail_after("invalid unicode code point");
        return true;
    }

    // Node containers: elements and members collect on shared stacks while a
    // container is read, and move into a vector of exactly their number when it
    // closes (far fewer allocations than growing each container's own vector). A
    // container cut short closes with what it holds, the unfinished one last.
    std::vector<Node> item_stack_;
    std::vector<Member> member_stack_;

    template <class T>
    static void close(std::vector<T>& stack, std::size_t base, std::vector<T>& into) {
        const auto from = stack.begin() + static_cast<std::ptrdiff_t>(base);
        into.assign(std::make_move_iterator(from), std::make_move_iterator(stack.end()));
        stack.erase(from, stack.end());
    }

    bool array(Tree& out, int depth) {
        if constexpr (kNodes) {
            const std::size_t base = item_stack_.size();
            const bool ok = elements(out, depth);
            close(item_stack_, base, out.data.template emplace<Node::Items>());
            return ok;
        } else {
            out = Value(Value::value_t::array);
            return elements(out, depth);
        }
    }

    bool elements(Tree& out, int depth) {
        ++i_;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return fail_at("EOF while parsing a list");
            if (peek() == ']') break;
            if (!first) {
                if (peek() != ',') return fail_at("expected `,` or `]`");
                ++i_;
                skip_ws();
                if (!at_end() && peek() == ']') return fail_at("trailing comma");
            }
            first = false;
            if constexpr (kNodes) {
                Node item;
                const bool ok = value(item, depth);
                if (item.end != 0) item_stack_.push_back(std::move(item));
                if (!ok) return false;
            } else {
                // Each element is built in its place; nothing below touches this array.
                auto& arr = *out.template get_ptr<Value::array_t*>();
                if (!value(arr.emplace_back(), depth)) return false;
            }
        }
        ++i_;
        return true;
    }

    bool object(Tree& out, int depth) {
        if constexpr (kNodes) {
            const std::size_t base = member_stack_.size();
            const bool ok = members(out, depth);
            close(member_stack_, base, out.data.template emplace<Node::Members>());
            return ok;
        } else {
            out = Value(Value::value_t::object);
            return members(out, depth);
        }
    }

    bool members(Tree& out, int depth) {
        ++i_;
        bool first = true;
        std::string key;
        for (;;) {
            skip_ws();
            if (at_end()) return fail_at("EOF while parsing an object");
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') return fail_at("expected `,` or `}`");
                ++i_;
                skip_ws();
                if (at_end()) return fail_at("EOF while parsing a value");
                if (peek() == '}') return fail_at("trailing comma");
            }
            first = false;
            if (peek() != '"') return fail_at("key must be a string");
            ++i_;
            if constexpr (kNodes) {
                Member m;
                if (!string(m.key)) return false;
                m.key_end = static_cast<std::uint32_t>(i_);
                const bool ok = member_value(m.value, depth);
                // A member whose key was read belongs to the tree even when its value
                // is missing or cut short: a reader may refuse the key itself.
                if (!ok && m.value.end == 0) m.value.end = Node::kUnfinished;
                member_stack_.push_back(std::move(m));
                if (!ok) return false;
            } else {
                key.clear();
                if (!string(key)) return false;
                // The last of duplicate keys wins: it replaces what an earlier one built.
                auto& obj = *out.template get_ptr<Value::object_t*>();
                if (!member_value(obj[std::move(key)], depth)) return false;
            }
        }
        ++i_;
        return true;
    }

    bool member_value(Tree& out, int depth) {
        skip_ws();
        if (at_end()) return fail_at("EOF while parsing an object");
        if (peek() != ':') return fail_at("expected `:`");
        ++i_;
        return value(out, depth);
    }
};

}  // namespace

Result<Node> parse(std::string_view text) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return err("JSON text too large");
    Parser<Node> p(text);
    Node root;
    if (!p.document(root)) return err_text(p.error());
    return root;
}

Prefix parse_prefix(std::string_view text) {
    Prefix out;
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        out.error = err("JSON text too large");
        return out;
    }
    Parser<Node> p(text);
    Node root;
    if (!p.document(root)) out.error = err_text(p.error());
    if (root.end != 0) out.root = std::move(root);
    return out;
}

Result<Value> parse_value(std::string_view text) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return err("JSON text too large");
    Parser<Value> p(text);
    Value root;
    if (!p.document(root)) return err_text(p.error());
    return root;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(ch);
        }
    }
    out += '"';
    return out;
}

}  // namespace ambrel::json
