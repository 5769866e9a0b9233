#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json/node.h"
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
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Result<Node> document() {
        Node root;
        if (!value(root, kMaxDepth + 1)) return take();
        skip_ws();
        if (i_ < s_.size()) return fail_at("trailing characters"), take();
        return root;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::string error_;

    Result<Node> take() { return Error{std::move(error_)}; }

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

    bool value(Node& out, int depth) {
        skip_ws();
        if (at_end()) return fail_at("EOF while parsing a value");
        out.begin = static_cast<std::uint32_t>(i_);
        bool ok;
        switch (peek()) {
            case 'n': ok = ident("null"); break;
            case 't': ok = ident("true"), out.data = true; break;
            case 'f': ok = ident("false"), out.data = false; break;
            case '"': {
                ++i_;
                std::string str;
                ok = string(str);
                out.data = std::move(str);
                break;
            }
            case '[': ok = array(out, depth); break;
            case '{': ok = object(out, depth); break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    Number n;
                    ok = number(n);
                    out.data = n;
                } else {
                    return fail_at("expected value");
                }
        }
        out.end = static_cast<std::uint32_t>(i_);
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

    // Elements and members collect on shared stacks while a container is read, and
    // move into a vector of exactly their number when it closes: far fewer
    // allocations than growing each container's own vector.
    std::vector<Node> item_stack_;
    std::vector<Member> member_stack_;

    bool array(Node& out, int depth) {
        if (--depth == 0) return fail_at("recursion limit exceeded");
        ++i_;
        const std::size_t base = item_stack_.size();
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
            Node item;
            if (!value(item, depth)) return false;
            item_stack_.push_back(std::move(item));
        }
        ++i_;
        const auto from = item_stack_.begin() + static_cast<std::ptrdiff_t>(base);
        out.data = Node::Items(std::make_move_iterator(from), std::make_move_iterator(item_stack_.end()));
        item_stack_.erase(from, item_stack_.end());
        return true;
    }

    bool object(Node& out, int depth) {
        if (--depth == 0) return fail_at("recursion limit exceeded");
        ++i_;
        const std::size_t base = member_stack_.size();
        bool first = true;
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
            Member m;
            if (!string(m.key)) return false;
            m.key_end = static_cast<std::uint32_t>(i_);
            skip_ws();
            if (at_end()) return fail_at("EOF while parsing an object");
            if (peek() != ':') return fail_at("expected `:`");
            ++i_;
            if (!value(m.value, depth)) return false;
            member_stack_.push_back(std::move(m));
        }
        ++i_;
        const auto from = member_stack_.begin() + static_cast<std::ptrdiff_t>(base);
        out.data = Node::Members(std::make_move_iterator(from), std::make_move_iterator(member_stack_.end()));
        member_stack_.erase(from, member_stack_.end());
        return true;
    }
};

}  // namespace

Result<Node> parse(std::string_view text) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return err("JSON text too large");
    return Parser(text).document();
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
