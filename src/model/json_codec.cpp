/*
 * Provides the JSON Writer, a forgiving cursor-style Reader, and strict checking through
 * detail::Validate. Validate feeds the text byte by byte to Scanner, a state machine whose states
 * and error texts follow Go's scanner. The Reader's methods do not check syntax: they skip or stop
 * on malformed input, and DecodeRaw relies on the Scanner having accepted the text. Reader::String
 * decodes in two passes, one to size and one to copy, and zeroes the target's old bytes first.
 * Writer appends to one buffer and keeps only its first failure. DecodeContext turns a stack of
 * struct and field names into unmarshal error texts.
 */
#include "model/json_codec.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "util/json_string.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tavro::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Maps one hex digit of either case to 0–15, or -1 for anything else; for example, 'B' gives 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \uXXXX escape at raw[i], or -1.
int Hex4(std::string_view raw, std::size_t i) {
    // All six bytes must lie in range, so a truncated escape returns -1 instead of reading past
    // the end.
    if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = HexValue(raw[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Decodes the content of a string literal (without its quotes) as Go does: escapes resolved,
// a surrogate escape that does not pair up and each invalid UTF-8 byte become U+FFFD.
// `put(const char*, size)` receives the bytes.
template <class Put>
void DecodeRaw(std::string_view raw, Put&& put) {
    // Four bytes hold the longest UTF-8 encoding of one code point.
    char buf[4];
    std::size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '\\') {
            // A lone trailing backslash stops decoding; text the Scanner accepted never ends that
            // way.
            if (i + 1 >= raw.size()) return;
            const char e = raw[i + 1];
            char single = 0;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    single = e;
                    break;
                case 'b':
                    single = '\b';
                    break;
                case 'f':
                    single = '\f';
                    break;
                case 'n':
                    single = '\n';
                    break;
                case 'r':
                    single = '\r';
                    break;
                case 't':
                    single = '\t';
                    break;
                case 'u': {
                    int r = Hex4(raw, i);
                    if (r < 0) return;  // cannot happen after the syntax check
                    i += 6;
                    char32_t rune = static_cast<char32_t>(r);
                    if (rune >= 0xD800 && rune <= 0xDFFF) {
                        const int r2 = Hex4(raw, i);
                        if (rune <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
                            rune = 0x10000 + ((rune - 0xD800) << 10) +
                                   (static_cast<char32_t>(r2) - 0xDC00);
                            i += 6;
                        } else {
                            // An unpaired surrogate becomes one replacement character. A following
                            // escape is not consumed and is decoded on the next pass of the loop.
                            rune = util::kReplacementChar;
                        }
                    }
                    put(buf, util::EncodeUtf8(rune, buf));
                    // i has already moved past the escape or escapes, so the common i += 2 below
                    // is skipped.
                    continue;
                }
                default:
                    return;  // cannot happen after the syntax check
            }
            put(&single, 1);
            i += 2;
            continue;
        }
        // A run of ASCII bytes goes to put in one call, ending at the next backslash or non-ASCII
        // byte.
        if (static_cast<unsigned char>(c) < 0x80) {
            std::size_t j = i + 1;
            while (j < raw.size() && static_cast<unsigned char>(raw[j]) < 0x80 && raw[j] != '\\')
                ++j;
            put(raw.data() + i, j - i);
            i = j;
            continue;
        }
        // A valid multi-byte sequence is copied as it stands. An invalid one writes a replacement
        // character and advances by the size DecodeUtf8 reports, so decoding always moves forward.
        const util::Utf8Rune r = util::DecodeUtf8(raw, i);
        if (r.valid) {
            put(raw.data() + i, r.size);
        } else {
            put("\xEF\xBF\xBD", 3);
        }
        i += r.size;
    }
}

// Only the four JSON whitespace bytes count; \v, \f and other controls do not.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Go's quoteChar: the byte read as a rune, quoted with single quotes.
std::string QuoteChar(unsigned char c) {
    // Quote characters get their own forms: a single quote is escaped and a double quote is not.
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    std::string s = "'";
    if (c == '\\') {
        s += R"(\\)";
    } else if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
    } else if (c < 0x80) {
        switch (c) {
            case '\a':
                s += R"(\a)";
                break;
            case '\b':
                s += R"(\b)";
                break;
            case '\f':
                s += R"(\f)";
                break;
            case '\n':
                s += R"(\n)";
                break;
            case '\r':
                s += R"(\r)";
                break;
            case '\t':
                s += R"(\t)";
                break;
            case '\v':
                s += R"(\v)";
                break;
            default:
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
        }
    } else if (c < 0xA1 ||
               c == 0xAD) {  // C1 controls, no-break space and soft hyphen are not printable
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
    } else {
        // Any other high byte is taken as the code point of the same value and written as UTF-8;
        // for example, 0xE9 gives the two-byte encoding of U+00E9.
        char buf[4];
        s.append(buf, util::EncodeUtf8(c, buf));
    }
    s += '\'';
    return s;
}

// Go's scanner, state for state, so the accepted grammar and the error texts are the same.
class Scanner {
  public:
    // kEnd reports the byte after a finished top-level value. kEndComposite reports a closing
    // brace or bracket. kError means Error() now holds the text.
    enum Op { kContinue, kEnd, kEndComposite, kError };

    // Takes one byte per call. Once the Error state is reached, every later byte returns kError.
    Op Step(unsigned char c) {
        switch (state_) {
            case State::BeginValueOrEmpty:
                if (IsSpace(static_cast<char>(c))) return kContinue;
                // A ']' right after '[' closes an empty array.
                if (c == ']') return EndValue(c);
                return BeginValue(c);
            case State::BeginValue:
                return BeginValue(c);
            case State::BeginStringOrEmpty:
                if (IsSpace(static_cast<char>(c))) return kContinue;
                // A '}' right after '{' closes an empty object. The frame is first set to
                // ObjectValue because EndValue accepts '}' only there.
                if (c == '}') {
                    stack_.back() = Parse::ObjectValue;
                    return EndValue(c);
                }
                return BeginString(c);
            case State::BeginString:
                return BeginString(c);
            case State::EndValue:
                return EndValue(c);
            case State::EndTop:
                return EndTop(c);
            case State::InString:
                if (c == '"') {
                    state_ = State::EndValue;
                    return kContinue;
                }
                if (c == '\\') {
                    state_ = State::InStringEsc;
                    return kContinue;
                }
                // Raw bytes below 0x20 are not allowed inside a string; they must be escaped.
                if (c < 0x20) return Fail(c, "in string literal");
                return kContinue;
            case State::InStringEsc:
                switch (c) {
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                    case '\\':
                    case '/':
                    case '"':
                        state_ = State::InString;
                        return kContinue;
                    case 'u':
                        state_ = State::InStringEscU;
                        hex_left_ = 4;
                        return kContinue;
                    default:
                        return Fail(c, "in string escape code");
                }
            case State::InStringEscU:
                if (HexValue(static_cast<char>(c)) < 0)
                    return Fail(c, "in \\u hexadecimal character escape");
                if (--hex_left_ == 0) state_ = State::InString;
                return kContinue;
            case State::Neg:
                if (c == '0') {
                    state_ = State::Zero;
                    return kContinue;
                }
                if (c >= '1' && c <= '9') {
                    state_ = State::One;
                    return kContinue;
                }
                return Fail(c, "in numeric literal");
            case State::One:
                // A first digit of 1–9 allows more digits, but a leading 0 goes to Zero, which
                // does not. So "01" ends the number at 0 and then fails on '1' as a byte after the
                // top-level value.
                if (c >= '0' && c <= '9') return kContinue;
                return Zero(c);
            case State::Zero:
                return Zero(c);
            case State::Dot:
                if (c >= '0' && c <= '9') {
                    state_ = State::Dot0;
                    return kContinue;
                }
                return Fail(c, "after decimal point in numeric literal");
            case State::Dot0:
                if (c >= '0' && c <= '9') return kContinue;
                if (c == 'e' || c == 'E') {
                    state_ = State::E;
                    return kContinue;
                }
                // Any other byte ends the number and is judged again as whatever follows the
                // value.
                return EndValue(c);
            case State::E:
                if (c == '+' || c == '-') {
                    state_ = State::ESign;
                    return kContinue;
                }
                return ESign(c);
            case State::ESign:
                return ESign(c);
            case State::E0:
                if (c >= '0' && c <= '9') return kContinue;
                return EndValue(c);
            case State::Literal:
                // The rest of the literal is matched letter by letter; for example, "trux" fails
                // with "in literal true (expecting 'e')".
                if (c != *literal_) {
                    std::string context = std::string("in literal ") + literal_name_ +
                                          " (expecting '" + *literal_ + "')";
                    return Fail(c, context);
                }
                if (*++literal_ == '\0') state_ = State::EndValue;
                return kContinue;
            case State::Error:
                return kError;
        }
        return kError;
    }

    // End of input: whether the value is complete; otherwise the error is set.
    bool Eof() {
        if (state_ == State::Error) return false;
        if (end_top_) return true;
        // A trailing space closes a number still open at the end, since a number ends only when
        // another byte follows. So a bare "12" counts as complete.
        Step(' ');
        if (end_top_) return true;
        // Otherwise the input stopped inside a value, as with "[1" or an open string.
        if (state_ != State::Error) SetError("unexpected end of JSON input");
        return false;
    }

    bool EndTopReached() const { return end_top_; }
    bool Errored() const { return state_ == State::Error; }
    const std::string& Error() const { return error_; }

  private:
    enum class State {
        BeginValueOrEmpty,
        BeginValue,
        BeginStringOrEmpty,
        BeginString,
        EndValue,
        EndTop,
        InString,
        InStringEsc,
        InStringEscU,
        Neg,
        One,
        Zero,
        Dot,
        Dot0,
        E,
        ESign,
        E0,
        Literal,
        Error,
    };
    enum class Parse : unsigned char { ObjectKey, ObjectValue, ArrayValue };

    Op Fail(unsigned char c, std::string_view context) {
        SetError("invalid character " + QuoteChar(c) + " " + std::string(context));
        return kError;
    }
    void SetError(std::string text) {
        error_ = std::move(text);
        state_ = State::Error;
    }

    Op Push(unsigned char c, Parse p, State next) {
        stack_.push_back(p);
        // Depth is checked after the push, so kMaxDepth open brackets are allowed and one more
        // fails.
        if (stack_.size() > detail::kMaxDepth) return Fail(c, "exceeded max depth");
        state_ = next;
        return kContinue;
    }

    Op Pop() {
        stack_.pop_back();
        // Emptying the stack means the top-level value is complete.
        if (stack_.empty()) {
            state_ = State::EndTop;
            end_top_ = true;
        } else {
            state_ = State::EndValue;
        }
        return kEndComposite;
    }

    // rest points at the letters still expected and name is used only in the error text. Both must
    // be string literals, since the pointer is kept.
    Op StartLiteral(const char* rest, const char* name) {
        literal_ = rest;
        literal_name_ = name;
        state_ = State::Literal;
        return kContinue;
    }

    Op BeginValue(unsigned char c) {
        if (IsSpace(static_cast<char>(c))) {
            state_ = State::BeginValue;
            return kContinue;
        }
        switch (c) {
            case '{':
                // An object first expects a key or '}', an array a value or ']'.
                return Push(c, Parse::ObjectKey, State::BeginStringOrEmpty);
            case '[':
                return Push(c, Parse::ArrayValue, State::BeginValueOrEmpty);
            case '"':
                state_ = State::InString;
                return kContinue;
            case '-':
                state_ = State::Neg;
                return kContinue;
            case '0':
                state_ = State::Zero;
                return kContinue;
            case 't':
                return StartLiteral("rue", "true");
            case 'f':
                return StartLiteral("alse", "false");
            case 'n':
                return StartLiteral("ull", "null");
            default:
                if (c >= '1' && c <= '9') {
                    state_ = State::One;
                    return kContinue;
                }
                return Fail(c, "looking for beginning of value");
        }
    }

    Op BeginString(unsigned char c) {
        if (IsSpace(static_cast<char>(c))) {
            state_ = State::BeginString;
            return kContinue;
        }
        if (c == '"') {
            state_ = State::InString;
            return kContinue;
        }
        return Fail(c, "looking for beginning of object key string");
    }

    Op EndValue(unsigned char c) {
        // With no open container the top-level value has just ended, and c is judged as trailing
        // input.
        if (stack_.empty()) {
            state_ = State::EndTop;
            end_top_ = true;
            return EndTop(c);
        }
        if (IsSpace(static_cast<char>(c))) {
            state_ = State::EndValue;
            return kContinue;
        }
        switch (stack_.back()) {
            case Parse::ObjectKey:
                if (c == ':') {
                    // After ':' the frame expects a value, and ',' switches it back to expecting a
                    // key.
                    stack_.back() = Parse::ObjectValue;
                    state_ = State::BeginValue;
                    return kContinue;
                }
                return Fail(c, "after object key");
            case Parse::ObjectValue:
                if (c == ',') {
                    stack_.back() = Parse::ObjectKey;
                    state_ = State::BeginString;
                    return kContinue;
                }
                if (c == '}') return Pop();
                return Fail(c, "after object key:value pair");
            case Parse::ArrayValue:
                if (c == ',') {
                    state_ = State::BeginValue;
                    return kContinue;
                }
                if (c == ']') return Pop();
                return Fail(c, "after array element");
        }
        return Fail(c, "");
    }

    // Go reports a byte after the top-level value on the next step; the value itself has ended.
    Op EndTop(unsigned char c) {
        if (!IsSpace(static_cast<char>(c))) {
            Fail(c, "after top-level value");
            // In first-value mode Validate returns on kEnd before looking at the error, so
            // trailing bytes are accepted there. Full mode sees the error.
            return kEnd;
        }
        return kEnd;
    }

    Op Zero(unsigned char c) {
        if (c == '.') {
            state_ = State::Dot;
            return kContinue;
        }
        if (c == 'e' || c == 'E') {
            state_ = State::E;
            return kContinue;
        }
        return EndValue(c);
    }

    Op ESign(unsigned char c) {
        if (c >= '0' && c <= '9') {
            state_ = State::E0;
            return kContinue;
        }
        return Fail(c, "in exponent of numeric literal");
    }

    // Starting at BeginValue skips leading whitespace and requires the input to hold a value.
    State state_ = State::BeginValue;
    std::vector<Parse> stack_;
    // Set once and never cleared, so each Scanner serves one input.
    bool end_top_ = false;
    int hex_left_ = 0;
    const char* literal_ = "";
    const char* literal_name_ = "";
    std::string error_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::Int(std::int64_t v) {
    // 24 bytes hold the longest int64 text, 20 characters including the sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
    // NaN and the infinities have no JSON form. The error is recorded and nothing is appended.
    if (!std::isfinite(v)) {
        Fail(std::string("json: unsupported value: ") +
             (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
        return;
    }
    // Go writes plain decimals between 1e-6 and 1e21 and exponent form outside, shortest digits.
    const double a = std::fabs(v);
    // Zero is written in plain form although it is below 1e-6.
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back the same value; for
    // example, 0.5 gives "0.5" and 1e21 gives "1e+21".
    const auto r =
        std::to_chars(buf, buf + sizeof buf, v,
                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string s(text);
    if (exponent) {
        const std::size_t n = s.size();
        // Drops the leading zero of a two-digit negative exponent. Positive exponents such as e+21
        // are left as they are.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {  // e-07 -> e-7
            s[n - 2] = s[n - 1];
            s.pop_back();
        }
    }
    out_ += s;
}

void Writer::String(std::string_view v) {
    AppendString(out_, v);
}

void Writer::Fail(std::string error) {
    // Only the first failure is kept; later ones are ignored.
    if (failed_) return;
    failed_ = true;
    error_ = std::move(error);
}

void AppendString(std::string& out, std::string_view s) {
    // Writer::String and other callers share this, so every string is written with the same
    // HtmlSafe escaping.
    util::AppendJsonString(out, s, util::JsonEscaping::HtmlSafe);
}

// ---------------------------------------------------------------------------------------------
// Reader

void Reader::SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

Kind Reader::Peek() {
    // Classifies by the first byte after whitespace. Any byte not listed reports Number, so
    // Number() consumes it and a read never stalls.
    SkipSpace();
    if (pos_ >= text_.size()) return Kind::End;
    switch (text_[pos_]) {
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case '"':
            return Kind::String;
        case 't':
        case 'f':
            return Kind::Bool;
        case 'n':
            return Kind::Null;
        default:
            return Kind::Number;
    }
}

namespace {
// Index just past the string literal that starts at text[pos] (a quote).
std::size_t StringEnd(std::string_view text, std::size_t pos) {
    // A backslash skips the byte after it, so an escaped quote does not end the string. An
    // unterminated string runs to the end of the text.
    std::size_t i = pos + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return text.size();
}
}  // namespace

void Reader::Skip() {
    switch (Peek()) {
        case Kind::End:
            return;
        case Kind::String:
            pos_ = StringEnd(text_, pos_);
            return;
        case Kind::Number:
            Number();
            return;
        case Kind::Bool:
            Bool();
            return;
        case Kind::Null:
            // Takes four bytes for null without checking them, capped at the end of the text.
            pos_ = std::min(pos_ + 4, text_.size());
            return;
        case Kind::Object:
        case Kind::Array: {
            // Counts braces and brackets together and skips string contents, so brackets inside
            // strings are not counted. Returns right after the close that brings the count back to
            // zero.
            std::size_t depth = 0;
            while (pos_ < text_.size()) {
                const char c = text_[pos_];
                if (c == '"') {
                    pos_ = StringEnd(text_, pos_);
                    continue;
                }
                ++pos_;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) return;
                }
            }
            return;
        }
    }
}

bool Reader::Bool() {
    SkipSpace();
    // Anything not starting with 't' reads as false and consumes five bytes.
    const bool value = pos_ < text_.size() && text_[pos_] == 't';
    pos_ = std::min(pos_ + (value ? 4 : 5), text_.size());
    return value;
}

std::string_view Reader::Number() {
    SkipSpace();
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // Takes any run of number characters without checking its form.
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
            ++pos_;
        } else {
            break;
        }
    }
    if (pos_ == start && pos_ < text_.size()) ++pos_;  // never stall on a stray byte
    return text_.substr(start, pos_ - start);
}

void Reader::String(std::string& out) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
        Skip();
        return;
    }
    const std::size_t end = StringEnd(text_, pos_);
    // Drops the closing quote when there is one. The first test keeps a lone opening quote at the
    // very end from producing a negative length.
    const std::size_t content_end = end > pos_ + 1 && text_[end - 1] == '"' ? end - 1 : end;
    const std::string_view raw = text_.substr(pos_ + 1, content_end - pos_ - 1);
    pos_ = end;

    std::size_t need = 0;
    // The first pass only counts decoded bytes, so out can be sized once for the copy.
    DecodeRaw(raw, [&](const char*, std::size_t n) { need += n; });
    // Old content is zeroed before its buffer can be released or left behind.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    // When more room is needed, a fresh buffer is swapped in and the old, already cleansed one is
    // freed with fresh. Otherwise resize stays within the existing capacity.
    if (need > out.capacity()) {
        std::string fresh;
        fresh.reserve(need);
        out.swap(fresh);
    }
    out.resize(need);
    std::size_t at = 0;
    // The second pass copies into the sized buffer. Both passes read the same raw text, so at ends
    // equal to need.
    DecodeRaw(raw, [&](const char* p, std::size_t n) {
        std::memcpy(out.data() + at, p, n);
        at += n;
    });
}

void Reader::BeginObject() {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '{') ++pos_;
}

bool Reader::NextKey(std::string& key) {
    SkipSpace();
    // A leading comma is consumed, so the same call serves the first key and every later one.
    if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        SkipSpace();
    }
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == '}') {
        ++pos_;
        return false;
    }
    if (text_[pos_] != '"') {
        // A key that does not start with a quote makes the reader jump to the end, so every later
        // read sees End.
        pos_ = text_.size();
        return false;
    }
    String(key);
    SkipSpace();
    // Leaves the reader at the value, which the caller must read or Skip before the next NextKey.
    if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
    return true;
}

void Reader::BeginArray() {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '[') ++pos_;
}

bool Reader::NextElement() {
    SkipSpace();
    // Same comma handling as NextKey. At an element the call returns true without consuming
    // anything.
    if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        SkipSpace();
    }
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == ']') {
        ++pos_;
        return false;
    }
    return true;
}

std::string_view KindText(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
        case Kind::End:
            break;
    }
    // End, or any value outside the enum, is described as "value".
    return "value";
}

void DecodeContext::TypeError(std::string_view value, std::string_view type) {
    // Only the first error is kept. With a stack, the text names the innermost struct and then the
    // dotted path of every field. For example, value "string", stack (A,x),(B,y) and type "int"
    // give "json: cannot unmarshal string into Go struct field B.x.y of type int".
    if (error_) return;
    std::string text = "json: cannot unmarshal ";
    text += value;
    if (stack_.empty()) {
        text += " into Go value of type ";
    } else {
        text += " into Go struct field ";
        text += stack_.back().first;
        text += '.';
        for (std::size_t i = 0; i < stack_.size(); ++i) {
            if (i != 0) text += '.';
            text += stack_[i].second;
        }
        text += " of type ";
    }
    text += type;
    error_ = std::move(text);
}

namespace detail {

// Returns the byte length the accepted value spans. In first-value mode that is the index of the
// byte ending a scalar, or one past a closing bracket; for example, "12 x" returns 2 and "[1]x"
// returns 3.
std::expected<std::size_t, std::string> Validate(std::string_view text, bool first_value_only) {
    Scanner scanner;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Scanner::Op op = scanner.Step(static_cast<unsigned char>(text[i]));
        if (first_value_only) {
            // The value ends before the byte that ended it, or with the closing bracket of the top
            // level.
            if (op == Scanner::kEnd) return i;
            if (op == Scanner::kEndComposite && scanner.EndTopReached()) return i + 1;
            if (op == Scanner::kError) return std::unexpected(scanner.Error());
        } else if (scanner.Errored()) {
            return std::unexpected(scanner.Error());
        }
    }
    if (first_value_only) {
        // When the first value runs to the end of the input, Eof decides. Empty or all-space input
        // gives "EOF"; anything else incomplete gives "unexpected EOF".
        if (scanner.Eof()) return text.size();
        for (const char c : text) {
            if (!IsSpace(c)) return std::unexpected(std::string("unexpected EOF"));
        }
        return std::unexpected(std::string("EOF"));
    }
    if (!scanner.Eof()) return std::unexpected(scanner.Error());
    return text.size();
}

// ASCII compares without case. Non-ASCII sequences must match byte for byte, except the two
// single-letter folds below, where a multi-byte character in json_key matches one byte in
// field_key, so i and j move apart.
bool EqualFold(std::string_view json_key, std::string_view field_key) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < json_key.size()) {
        if (j >= field_key.size()) return false;
        const char c = json_key[i];
        const char f = util::AsciiLower(field_key[j]);
        if (static_cast<unsigned char>(c) < 0x80) {
            if (util::AsciiLower(c) != f) return false;
            ++i;
            ++j;
            continue;
        }
        const util::Utf8Rune r = util::DecodeUtf8(json_key, i);
        if (r.valid && r.value == 0x212A) {  // KELVIN SIGN folds to k
            if (f != 'k') return false;
            i += r.size;
            ++j;
            continue;
        }
        if (r.valid && r.value == 0x017F) {  // LATIN SMALL LETTER LONG S folds to s
            if (f != 's') return false;
            i += r.size;
            ++j;
            continue;
        }
        if (field_key.substr(j, r.size) != json_key.substr(i, r.size)) return false;
        i += r.size;
        j += r.size;
    }
    // Both keys must be used up, so a prefix of field_key does not match.
    return j == field_key.size();
}

// Anything thrown while building the text yields an empty string instead of escaping the noexcept.
std::string ExceptionText(const std::exception& e) noexcept {
    try {
        if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "json: out of memory";
        return std::string("json: ") + e.what();
    } catch (...) {
        return {};
    }
}

// An exact match anywhere wins over every case-folded one. So with keys "Name" and "name", the key
// "name" picks index 1 although folding would match index 0. Returns -1 when nothing matches.
int FindKey(const std::string_view* keys, std::size_t count, std::string_view key) {
    for (std::size_t i = 0; i < count; ++i) {
        if (keys[i] == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (EqualFold(key, keys[i])) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace detail

}  // namespace tavro::json
