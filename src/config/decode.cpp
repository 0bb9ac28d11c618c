/*
 * Maps a parsed YAML tree onto Configuration through compile-time schemas. Each Schema<R> lists
 * key names with member pointers, and forEachField visits them in declaration order, so bindEnvs
 * and Decoder::record build the same dotted key paths. record descends into nested records. For
 * each leaf it tries the environment variable first and then the tree value, and the value
 * overloads convert integers, texts and lists. Errors are collected per key rather than stopping
 * the walk; Decode joins them and wipes any secrets already decoded.
 */
#include "config/decode.hpp"

#include <charconv>
#include <cstdlib>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "util/secret.hpp"
#include "util/text.hpp"

namespace tavro::config {
namespace {

using util::Quote;

// One schema entry: the YAML key and the member it fills. The deduction guide below lets
// Field{"type", &ClientConfig::Type} deduce both the record and the field type.
template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
};
template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;

// The keys of each record, in declaration order.
template <class R>
struct Schema;

template <>
struct Schema<ClientConfig> {
    static constexpr auto fields = std::tuple{Field{"type", &ClientConfig::Type}};
};
template <>
struct Schema<ApiBaseConfig> {
    static constexpr auto fields =
        std::tuple{Field{"zorbu2", &ApiBaseConfig::Zorbu2}, Field{"quvo", &ApiBaseConfig::Quvo},
                   Field{"third", &ApiBaseConfig::Third}, Field{"ws", &ApiBaseConfig::Ws}};
};
template <>
struct Schema<JexaConfig> {
    static constexpr auto fields =
        std::tuple{Field{"baseURL", &JexaConfig::BaseURL}, Field{"username", &JexaConfig::Username},
                   Field{"password", &JexaConfig::Password}};
};
template <>
struct Schema<Zorbu2Config> {
    static constexpr auto fields = std::tuple{Field{"baseURL", &Zorbu2Config::BaseURL}};
};
template <>
struct Schema<RedisConfig> {
    static constexpr auto fields = std::tuple{Field{"password", &RedisConfig::Password},
                                              Field{"idle_timeout", &RedisConfig::IdleTimeout},
                                              Field{"address", &RedisConfig::Address}};
};
template <>
struct Schema<TokenInfo> {
    static constexpr auto fields =
        std::tuple{Field{"serialId", &TokenInfo::SerialID}, Field{"pin", &TokenInfo::Pin},
                   Field{"keys", &TokenInfo::Keys}};
};
template <>
struct Schema<Configuration> {
    static constexpr auto fields = std::tuple{
        Field{"port", &Configuration::Port},
        Field{"deviceId", &Configuration::DeviceID},
        Field{"customerId", &Configuration::CustomerID},
        Field{"certReadSecond", &Configuration::CertReadSecond},
        Field{"update_url", &Configuration::UpdateURL},
        Field{"client", &Configuration::Client},
        Field{"api_base", &Configuration::ApiBase},
        Field{"jexa", &Configuration::Jexa},
        Field{"zorbu2", &Configuration::Zorbu2},
        Field{"redis", &Configuration::Redis},
        Field{"tokenInfos", &Configuration::TokenInfos},
    };
};

// A type with a Schema specialization is a nested section, and its fields are walked. Any other
// type is a leaf that takes a value.
template <class T>
concept Record = requires { Schema<T>::fields; };

// Lists are leaves, but their environment variable is parsed as YAML rather than taken as one
// scalar.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class R, class F>
void forEachField(F&& f) {
    // The fold calls f once per field, in the tuple's order.
    std::apply([&](const auto&... field) { (f(field), ...); }, Schema<R>::fields);
}

std::string join(std::string_view keyPath, std::string_view key) {
    return keyPath.empty() ? std::string(key) : fmt::format("{}.{}", keyPath, key);
}

// Only ASCII lower-case letters are raised. "api_base.ws" becomes API_BASE_WS and "jexa.baseURL"
// becomes JEXA_BASEURL.
std::string envName(std::string_view path) {
    std::string name;
    for (char c : path) {
        if (c == '.') {
            name += '_';
        } else if (c >= 'a' && c <= 'z') {
            name += static_cast<char>(c - 32);
        } else {
            name += c;
        }
    }
    return name;
}

template <class R>
void bindEnvs(std::vector<EnvBinding>& out, std::string_view keyPath) {
    forEachField<R>([&](const auto& field) {
        using T = std::remove_cvref_t<decltype(std::declval<R&>().*field.member)>;
        const std::string path = join(keyPath, field.key);
        // tokenInfos is a vector, not a Record, so it gets the single binding TOKENINFOS and its
        // element keys get none.
        if constexpr (Record<T>) {
            bindEnvs<T>(out, path);
        } else {
            out.push_back({path, envName(path)});
        }
    });
}

enum class IntError { None, Syntax, Range };

// A magnitude of 9223372036854775808 is accepted only when negative, and becomes INT64_MIN
// directly because negating it as int64 would overflow.
IntError signedValue(bool negative, std::uint64_t magnitude, std::int64_t& out) {
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > maxPositive + 1) return IntError::Range;
        out = magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > maxPositive) return IntError::Range;
        out = static_cast<std::int64_t>(magnitude);
    }
    return IntError::None;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Integer text: optional sign, then decimal digits, or 0x / 0o / 0b and digits of that base.
// The empty text is 0.
IntError parseInt(std::string_view s, std::int64_t& out) {
    if (s.empty()) {
        out = 0;
        return IntError::None;
    }
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // The size test means "0x" alone stays decimal; from_chars then stops after "0", and the text
    // is a syntax error.
    if (s.size() > 2 && s[0] == '0') {
        // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B are accepted too.
        const char p = static_cast<char>(s[1] | 0x20);
        base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
        if (base != 10) s.remove_prefix(2);
    }
    // This rejects a second sign, as in "--5" or "0x-5", and a prefix with no digits.
    if (s.empty() || s[0] == '+' || s[0] == '-') return IntError::Syntax;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // For example, a hex value with 17 significant digits overflows uint64 and is a range error,
    // not a syntax error.
    if (ec == std::errc::result_out_of_range) return IntError::Range;
    // Leftover characters, as in "4000.0" or "12abc", give Syntax, which value() may retry as a
    // plain number.
    if (ec != std::errc() || end != s.data() + s.size()) return IntError::Syntax;
    return signedValue(negative, magnitude, out);
}

// A YAML float (core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?) whose value is
// a whole number, taken exactly from its digits: 4000.0 and 4e3 are 4000; 40.5 is a syntax error
// and 1e30 a range error, as for any integer that does not fit.
IntError parseWholeFloat(std::string_view s, std::int64_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    std::string digits;
    std::int64_t shift = 0;  // the value is digits times ten to this power
    for (; i < s.size() && isDigit(s[i]); ++i) digits += s[i];
    const bool integerPart = !digits.empty();
    if (i < s.size() && s[i] == '.') {
        const std::size_t before = digits.size();
        for (++i; i < s.size() && isDigit(s[i]); ++i) digits += s[i];
        // The shift becomes minus the count of fraction digits: "40.50" gives digits "4050" and
        // shift -2. ".5" is allowed, but "." alone is a syntax error.
        shift = -static_cast<std::int64_t>(digits.size() - before);
        if (!integerPart && shift == 0) return IntError::Syntax;
    } else if (!integerPart) {
        return IntError::Syntax;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
        // An exponent with no digits, as in "1e" or "1e+", is a syntax error.
        if (i == s.size()) return IntError::Syntax;
        std::int64_t exponent = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Saturated: beyond any digit count a text can have, the size is all that matters.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
        }
        shift += negativeExponent ? -exponent : exponent;
    }
    if (i != s.size()) return IntError::Syntax;

    // Leading zeros are dropped so the digit count reflects the magnitude. "000.0" leaves no
    // digits and is 0.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return signedValue(negative, 0, out);
    if (shift < 0) {
        // The digits below the decimal point must all be zeros.
        const auto fraction = static_cast<std::uint64_t>(-shift);
        // A fraction at least as long as the digits means a non-zero value below 1: "0.5" gives
        // digits "5" and shift -1, so it is a syntax error.
        if (fraction >= digits.size()) return IntError::Syntax;
        const std::size_t whole = digits.size() - static_cast<std::size_t>(fraction);
        // "4000.0" gives "40000" and shift -1; the dropped "0" is zero, so the result is 4000.
        // "40.50" keeps "50" in the fraction and is refused.
        if (digits.find_first_not_of('0', whole) != std::string::npos) return IntError::Syntax;
        digits.resize(whole);
    } else {
        // More than 20 digits exceed every 64-bit magnitude.
        if (shift > 20 || digits.size() + static_cast<std::size_t>(shift) > 20)
            return IntError::Range;
        // "4e3" gives digits "4" and shift 3, so "4000" is parsed. "1e30" needs 31 digits and
        // fails the check above.
        digits.append(static_cast<std::size_t>(shift), '0');
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Twenty digits can still exceed the largest uint64, 18446744073709551615, so from_chars can
    // report a range error here.
    if (ec == std::errc::result_out_of_range) return IntError::Range;
    if (ec != std::errc() || end != digits.data() + digits.size()) return IntError::Syntax;
    return signedValue(negative, magnitude, out);
}

// What an unquoted YAML scalar stands for as an integer beyond integer text: a whole float, or a
// boolean as 1 or 0 (the core schema's spellings; "yes" and "on" are texts there).
IntError parsePlainNumber(std::string_view s, std::int64_t& out) {
    if (s == "true" || s == "True" || s == "TRUE") {
        out = 1;
        return IntError::None;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
        out = 0;
        return IntError::None;
    }
    return parseWholeFloat(s, out);
}

// Walks the tree and the environment together and keeps one message per failed key. source_ is
// appended to each message, and it is non-empty while a value taken from a variable is being
// decoded.
class Decoder {
  public:
    std::vector<std::string> errors;

    // bound is true only on the walk from the root. List elements are decoded with false, so keys
    // inside them never look at variables.
    template <class R>
    void record(const YamlNode* node, const std::string& path, bool bound, R& out) {
        // A missing section (a null node) still walks its fields so their variables apply. A
        // section of the wrong kind is reported once, and its fields and variables are skipped.
        if (node != nullptr && node->kind != YamlNode::Kind::Map &&
            node->kind != YamlNode::Kind::Null) {
            fail(path, fmt::format("expected a map, got {}", KindName(node->kind)));
            return;
        }
        forEachField<R>([&](const auto& field) {
            auto& target = out.*field.member;
            using T = std::remove_cvref_t<decltype(target)>;
            const std::string key = join(path, field.key);
            const YamlNode* child = node != nullptr ? node->Find(field.key) : nullptr;
            if constexpr (Record<T>) {
                record(child, key, bound, target);
            } else {
                // When the variable is set, the file's value for that key is never examined, even
                // if it would fail.
                if (bound && fromEnvironment(key, target)) return;
                value(child, key, target);
            }
        });
    }

  private:
    // Decodes the key from its variable when that is set and not empty.
    template <class T>
    bool fromEnvironment(const std::string& path, T& target) {
        const std::string variable = envName(path);
        const char* raw = std::getenv(variable.c_str());
        if (raw == nullptr || *raw == '\0') return false;
        std::string text = raw;
        util::ScopedWipe wipeText(text);
        // The previous suffix is saved and restored, so only messages raised while decoding this
        // variable name it: "pin (from PIN): ...".
        const std::string savedSource = std::exchange(source_, fmt::format(" (from {})", variable));
        if constexpr (IsVector<T>::value) {
            auto tree = ParseYaml(text);
            if (!tree) {
                fail(path, "not valid YAML: " + tree.error());
            } else {
                // A list variable that parses to null, such as "~", counts as absent and leaves
                // the list empty.
                value((*tree)->kind == YamlNode::Kind::Null ? nullptr : tree->get(), path, target);
            }
        } else {
            // A scalar variable is never parsed as YAML: "a: b" stays the text "a: b".
            YamlNode node;
            node.kind = YamlNode::Kind::Scalar;
            node.text = text;
            value(&node, path, target);
        }
        source_ = savedSource;
        return true;
    }

    void value(const YamlNode* node, const std::string& path, std::int64_t& out) {
        // A missing or null value leaves the field at the zero it was constructed with.
        if (node == nullptr || node->kind == YamlNode::Kind::Null) return;
        if (node->kind != YamlNode::Kind::Scalar) {
            fail(path, fmt::format("expected an integer, got {}", KindName(node->kind)));
            return;
        }
        IntError result = parseInt(node->text, out);
        // Only unquoted scalars get the whole-float and boolean readings, and only after a syntax
        // error; a range error is not retried.
        if (result == IntError::Syntax && node->plain) result = parsePlainNumber(node->text, out);
        switch (result) {
            case IntError::None:
                break;
            case IntError::Syntax:
                fail(path, fmt::format("cannot parse {} as an integer", Quote(node->text, 64)));
                break;
            case IntError::Range:
                fail(path, fmt::format("{} is out of range for an integer", Quote(node->text, 64)));
                break;
        }
    }

    void value(const YamlNode* node, const std::string& path, std::string& out) {
        if (node == nullptr || node->kind == YamlNode::Kind::Null) return;
        if (node->kind != YamlNode::Kind::Scalar) {
            fail(path, fmt::format("expected a text, got {}", KindName(node->kind)));
            return;
        }
        out = node->text;
    }

    template <class T>
    void value(const YamlNode* node, const std::string& path, std::vector<T>& out) {
        if (node == nullptr || node->kind == YamlNode::Kind::Null) return;
        // Each element starts from its zero value and is appended even after an error, since any
        // error makes Decode fail as a whole.
        auto element = [&](const YamlNode* item, const std::string& itemPath) {
            T decoded{};
            if constexpr (Record<T>) {
                record(item, itemPath, false, decoded);
            } else {
                value(item, itemPath, decoded);
            }
            out.push_back(std::move(decoded));
        };
        if (node->kind == YamlNode::Kind::Sequence) {
            for (std::size_t i = 0; i < node->items.size(); ++i) {
                // The path records the index, as in "tokenInfos[1].pin", so a message identifies
                // the element.
                element(node->items[i].get(), fmt::format("{}[{}]", path, i));
            }
            return;
        }
        // A single value stands for a list of one.
        const bool fits =
            Record<T> ? node->kind == YamlNode::Kind::Map : node->kind == YamlNode::Kind::Scalar;
        if (!fits) {
            fail(path, fmt::format("expected a list, got {}", KindName(node->kind)));
            return;
        }
        element(node, path);
    }

    void fail(const std::string& path, const std::string& problem) {
        // Messages read "path: problem", or "path (from VAR): problem" for a value from the
        // environment.
        errors.push_back(fmt::format("{}{}: {}", path, source_, problem));
    }

    std::string source_;
};

}  // namespace

std::vector<EnvBinding> bindEnvs() {
    std::vector<EnvBinding> out;
    bindEnvs<Configuration>(out, "");
    return out;
}

std::expected<Configuration, std::string> Decode(const YamlNode& root) {
    Configuration config;
    Decoder decoder;
    // The root is a map or Null, as Init has already checked, and it is walked with variables
    // enabled.
    decoder.record(&root, "", true, config);
    if (!decoder.errors.empty()) {
        // Secrets decoded before the error are wiped here, so the discarded configuration does not
        // leave them in memory.
        config.WipeSecrets();
        std::string all;
        for (const std::string& e : decoder.errors) {
            if (!all.empty()) all += "; ";
            all += e;
        }
        return std::unexpected(all);
    }
    return config;
}

}  // namespace tavro::config
