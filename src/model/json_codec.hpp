#pragma once
// The JSON codec: one field list per record drives both directions.
//
// Describe a record once:
//
//   template <> struct tavro::json::Record<TokenResponse> {
//     static constexpr std::string_view name = "TokenResponse";   // used in error texts
//     static constexpr auto fields = std::tuple{
//         json::field("code", &TokenResponse::Code),
//         json::field("message", &TokenResponse::Message, json::kOmitEmpty)};
//   };
//
// then json::Encode(value) and json::Decode<TokenResponse>(text).
//
// Encoding: compact, fields in list order, kOmitEmpty fields left out when empty (empty text, 0,
// false, empty list or map, null pointer/optional). Strings are escaped like Go's encoder with
// HTML escaping: \" \\ \n \r \t, other control characters as \u00XX, < > & U+2028 U+2029 as
// \u003c \u003e \u0026 \u2028 \u2029, and each byte that is not part of valid UTF-8 as \ufffd.
// std::optional / std::shared_ptr write null when empty; a vector is always a made list ([]).
//
// Decoding binds like Go's encoding/json: a key goes to the field with that exact key, else to
// the first field whose key matches it without regard to case (ASCII letters, plus the Kelvin
// sign and long s, which are the only non-ASCII runes that fold onto ASCII letters); keys that
// name no field are skipped; when a key appears twice (also in two spellings) the later value
// wins. A value of the wrong JSON type is a type error: the field keeps its value, decoding goes
// on with the other fields, and the first such error is returned. Unsigned fields refuse
// negative (also -0), fractional and exponent numbers; signed fields refuse fractional numbers
// and numbers outside their range. null leaves a field as it was (it resets an optional, a
// pointer, a vector or a map). Invalid UTF-8 and lone surrogate escapes in strings become
// U+FFFD. The whole text is checked for syntax first (nesting deeper than 10000 fails), so a
// syntax error decodes nothing. Error texts follow Go's wording, e.g.
//   "invalid character 'x' looking for beginning of value"
//   "json: cannot unmarshal string into Go struct field SignatureRequest.type of type uint64"
//
// The decoder builds no tree: strings are decoded straight into the destination fields, so the
// only copy of a secret the codec makes is the field itself (callers wipe it).
//
// To model Go's embedded structs, derive the record from the embedded one and list the base's
// fields with json::field<Derived>("key", &Base::Member).

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavro::json {

// ---------------------------------------------------------------------------------------------
// Encoding

class Writer {
  public:
    void Null() { out_ += "null"; }
    void Bool(bool v) { out_ += v ? "true" : "false"; }
    void Int(std::int64_t v);
    void Uint(std::uint64_t v);
    // Go's float format; NaN and infinities fail the encoding.
    void Double(double v);
    // A quoted, escaped string (rules above).
    void String(std::string_view v);
    void Raw(std::string_view v) { out_ += v; }
    // Marks the encoding as failed; the first error is kept.
    void Fail(std::string error);

    bool Failed() const { return failed_; }
    const std::string& Error() const { return error_; }
    std::string Take() { return std::move(out_); }

  private:
    std::string out_;
    std::string error_;
    bool failed_ = false;
};

// Appends the quoted, escaped form of `v` to `out`.
void AppendString(std::string& out, std::string_view v);

// ---------------------------------------------------------------------------------------------
// Decoding

enum class Kind { Null, Bool, Number, String, Array, Object, End };

// A cursor over text that has already passed the syntax check. Never reads out of bounds, also
// when misused: at the end every read yields Kind::End and loops stop.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    Kind Peek();
    void Skip();  // the next value, whatever it is
    bool Bool();
    std::string_view Number();  // the number's literal text
    // Decodes the next string into `out` (replacing its content). When `out` has to grow, its old
    // bytes are zeroed first, so no stale copy of a previous value is freed unwiped.
    void String(std::string& out);
    void BeginObject();
    bool NextKey(std::string& key);  // false at the end of the object (consumed)
    void BeginArray();
    bool NextElement();  // false at the end of the array (consumed)

  private:
    void SkipSpace();
    std::string_view text_;
    std::size_t pos_ = 0;
};

// "string", "number", "bool", "array", "object" as Go names JSON values in type errors.
std::string_view KindText(Kind kind);

class DecodeContext {
  public:
    // Records a type error at the current field (only the first one is kept).
    void TypeError(std::string_view value, std::string_view type);
    void Push(std::string_view record, std::string_view key) { stack_.emplace_back(record, key); }
    void Pop() { stack_.pop_back(); }
    const std::optional<std::string>& FirstError() const { return error_; }

  private:
    std::vector<std::pair<std::string_view, std::string_view>> stack_;
    std::optional<std::string> error_;
};

struct DecodeOptions {
    // Read only the first JSON value and ignore what follows it (Go's Decoder.Decode): an empty
    // text fails with "EOF", a cut value with "unexpected EOF". Otherwise the whole text must be
    // one value and white space (Go's Unmarshal).
    bool first_value_only = false;
};

namespace detail {
inline constexpr std::size_t kMaxDepth = 10000;
// Syntax check; returns the length of the text that holds the value (and what follows it in
// whole-text mode).
std::expected<std::size_t, std::string> Validate(std::string_view text, bool first_value_only);
// Key matching as described above; -1 when no key matches.
int FindKey(const std::string_view* keys, std::size_t count, std::string_view key);
bool EqualFold(std::string_view json_key, std::string_view field_key);
// "json: out of memory" and the like, for failures that are not about the text.
std::string ExceptionText(const std::exception& e) noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Codecs: Codec<V> has static Encode(Writer&, const V&), Decode(Reader&, V&, DecodeContext&),
// TypeName() (the type as error texts name it) and optionally Empty(const V&) for kOmitEmpty.
// Other layers may specialise it for their own value types.

template <class V>
struct Codec;

template <class V>
bool IsEmpty(const V& v) {
    if constexpr (requires { Codec<V>::Empty(v); }) {
        return Codec<V>::Empty(v);
    } else {
        return false;
    }
}

namespace detail {
inline void Mismatch(Reader& r, Kind k, DecodeContext& cx, std::string_view type) {
    cx.TypeError(KindText(k), type);
    r.Skip();
}
}  // namespace detail

template <>
struct Codec<std::string> {
    static void Encode(Writer& w, const std::string& v) { w.String(v); }
    static void Decode(Reader& r, std::string& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::String) {
            r.String(v);
        } else if (k == Kind::Null || k == Kind::End) {
            r.Skip();
        } else {
            detail::Mismatch(r, k, cx, TypeName());
        }
    }
    static std::string TypeName() { return "string"; }
    static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
    static void Encode(Writer& w, bool v) { w.Bool(v); }
    static void Decode(Reader& r, bool& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Bool) {
            v = r.Bool();
        } else if (k == Kind::Null || k == Kind::End) {
            r.Skip();
        } else {
            detail::Mismatch(r, k, cx, TypeName());
        }
    }
    static std::string TypeName() { return "bool"; }
    static bool Empty(bool v) { return !v; }
};

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
struct Codec<T> {
    static void Encode(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) {
            w.Int(static_cast<std::int64_t>(v));
        } else {
            w.Uint(static_cast<std::uint64_t>(v));
        }
    }
    static void Decode(Reader& r, T& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Null || k == Kind::End) {
            r.Skip();
            return;
        }
        if (k != Kind::Number) {
            detail::Mismatch(r, k, cx, TypeName());
            return;
        }
        const std::string_view lit = r.Number();
        T parsed{};
        // Go reads integers with ParseInt/ParseUint: no fraction, no exponent, no sign on unsigned.
        bool ok = !lit.empty() && lit.find_first_of(".eE+") == std::string_view::npos;
        if (ok && std::is_unsigned_v<T> && lit.front() == '-') ok = false;
        if (ok) {
            const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), parsed);
            ok = ec == std::errc{} && end == lit.data() + lit.size();
        }
        if (!ok) {
            cx.TypeError(std::string("number ").append(lit), TypeName());
            return;
        }
        v = parsed;
    }
    static std::string TypeName() {
        std::string name = std::is_signed_v<T> ? "int" : "uint";
        return name + std::to_string(sizeof(T) * 8);
    }
    static bool Empty(T v) { return v == 0; }
};

template <std::floating_point T>
struct Codec<T> {
    static void Encode(Writer& w, T v) { w.Double(static_cast<double>(v)); }
    static void Decode(Reader& r, T& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Null || k == Kind::End) {
            r.Skip();
            return;
        }
        if (k != Kind::Number) {
            detail::Mismatch(r, k, cx, TypeName());
            return;
        }
        const std::string_view lit = r.Number();
        T parsed{};
        const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), parsed);
        if (ec != std::errc{} || end != lit.data() + lit.size()) {
            cx.TypeError(std::string("number ").append(lit), TypeName());
            return;
        }
        v = parsed;
    }
    static std::string TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
    static bool Empty(T v) { return v == 0; }
};

template <class V>
struct Codec<std::vector<V>> {
    static void Encode(Writer& w, const std::vector<V>& v) {
        w.Raw("[");
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) w.Raw(",");
            Codec<V>::Encode(w, v[i]);
        }
        w.Raw("]");
    }
    static void Decode(Reader& r, std::vector<V>& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Null || k == Kind::End) {
            r.Skip();
            v.clear();
            return;
        }
        if (k != Kind::Array) {
            detail::Mismatch(r, k, cx, TypeName());
            return;
        }
        v.clear();
        r.BeginArray();
        while (r.NextElement()) Codec<V>::Decode(r, v.emplace_back(), cx);
    }
    static std::string TypeName() { return "[]" + Codec<V>::TypeName(); }
    static bool Empty(const std::vector<V>& v) { return v.empty(); }
};

template <class V>
struct Codec<std::optional<V>> {
    static void Encode(Writer& w, const std::optional<V>& v) {
        if (v) {
            Codec<V>::Encode(w, *v);
        } else {
            w.Null();
        }
    }
    static void Decode(Reader& r, std::optional<V>& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Null || k == Kind::End) {
            r.Skip();
            v.reset();
            return;
        }
        if (!v) v.emplace();
        Codec<V>::Decode(r, *v, cx);
    }
    static std::string TypeName() { return "*" + Codec<V>::TypeName(); }
    static bool Empty(const std::optional<V>& v) { return !v.has_value(); }
};

template <class V>
struct Codec<std::shared_ptr<V>> {
    using Plain = std::remove_const_t<V>;
    static void Encode(Writer& w, const std::shared_ptr<V>& v) {
        if (v) {
            Codec<Plain>::Encode(w, *v);
        } else {
            w.Null();
        }
    }
    static void Decode(Reader& r, std::shared_ptr<V>& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Null || k == Kind::End) {
            r.Skip();
            v.reset();
            return;
        }
        // Shared records are never changed in place: decode into a fresh copy.
        auto fresh = v ? std::make_shared<Plain>(*v) : std::make_shared<Plain>();
        Codec<Plain>::Decode(r, *fresh, cx);
        v = std::move(fresh);
    }
    static std::string TypeName() { return "*" + Codec<Plain>::TypeName(); }
    static bool Empty(const std::shared_ptr<V>& v) { return !v; }
};

template <class V>
struct Codec<std::map<std::string, V>> {
    static void Encode(Writer& w, const std::map<std::string, V>& v) {
        w.Raw("{");
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) w.Raw(",");
            first = false;
            w.String(key);
            w.Raw(":");
            Codec<V>::Encode(w, value);
        }
        w.Raw("}");
    }
    static void Decode(Reader& r, std::map<std::string, V>& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Null || k == Kind::End) {
            r.Skip();
            v.clear();
            return;
        }
        if (k != Kind::Object) {
            detail::Mismatch(r, k, cx, TypeName());
            return;
        }
        r.BeginObject();
        std::string key;
        while (r.NextKey(key)) {
            V value{};
            Codec<V>::Decode(r, value, cx);
            v.insert_or_assign(key, std::move(value));
        }
    }
    static std::string TypeName() { return "map[string]" + Codec<V>::TypeName(); }
    static bool Empty(const std::map<std::string, V>& v) { return v.empty(); }
};

// ---------------------------------------------------------------------------------------------
// Records

enum FieldOption { kNone = 0, kOmitEmpty = 1 };

template <class Owner, class M>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    std::string_view key;
    M Owner::*member;
    bool omit_empty;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member,
                                FieldOption option = kNone) {
    return Field<Owner, M>{key, member, option == kOmitEmpty};
}
// A field of a base record listed in a derived record's field list.
template <class Owner, class M, class Base>
    requires std::derived_from<Owner, Base> && (!std::same_as<Owner, Base>)
constexpr Field<Owner, M> field(std::string_view key, M Base::*member, FieldOption option = kNone) {
    return Field<Owner, M>{key, static_cast<M Owner::*>(member), option == kOmitEmpty};
}

// Specialise with `name` and `fields` (see the top of this file).
template <class T>
struct Record;

template <class T>
concept Described = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::fields;
};

namespace detail {
template <class T>
constexpr auto RecordKeys() {
    return std::apply(
        [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
        Record<T>::fields);
}
}  // namespace detail

template <Described T>
struct Codec<T> {
    static void Encode(Writer& w, const T& v) {
        w.Raw("{");
        bool first = true;
        std::apply([&](const auto&... f) { (EncodeField(w, v, f, first), ...); },
                   Record<T>::fields);
        w.Raw("}");
    }

    static void Decode(Reader& r, T& v, DecodeContext& cx) {
        const Kind k = r.Peek();
        if (k == Kind::Null || k == Kind::End) {
            r.Skip();
            return;
        }
        if (k != Kind::Object) {
            detail::Mismatch(r, k, cx, TypeName());
            return;
        }
        static constexpr auto keys = detail::RecordKeys<T>();
        r.BeginObject();
        std::string key;
        while (r.NextKey(key)) {
            const int index = detail::FindKey(keys.data(), keys.size(), key);
            if (index < 0) {
                r.Skip();
                continue;
            }
            DecodeAt(static_cast<std::size_t>(index), r, v, cx,
                     std::make_index_sequence<
                         std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>>{});
        }
    }

    static std::string TypeName() { return std::string(Record<T>::name); }

  private:
    template <class F>
    static void EncodeField(Writer& w, const T& v, const F& f, bool& first) {
        using M = typename F::member_type;
        const M& value = v.*(f.member);
        if (f.omit_empty && IsEmpty(value)) return;
        if (!first) w.Raw(",");
        first = false;
        w.String(f.key);
        w.Raw(":");
        Codec<M>::Encode(w, value);
    }

    template <std::size_t... I>
    static void DecodeAt(std::size_t index, Reader& r, T& v, DecodeContext& cx,
                         std::index_sequence<I...>) {
        ((index == I ? (DecodeOne(std::get<I>(Record<T>::fields), r, v, cx), 0) : 0), ...);
    }

    template <class F>
    static void DecodeOne(const F& f, Reader& r, T& v, DecodeContext& cx) {
        using M = typename F::member_type;
        cx.Push(Record<T>::name, f.key);
        Codec<M>::Decode(r, v.*(f.member), cx);
        cx.Pop();
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points. None of them throws.

template <class T>
std::expected<std::string, std::string> Encode(const T& value) {
    try {
        Writer w;
        Codec<T>::Encode(w, value);
        if (w.Failed()) return std::unexpected(w.Error());
        return w.Take();
    } catch (const std::exception& e) {
        return std::unexpected(detail::ExceptionText(e));
    }
}

// Decodes into an existing value, Go's way: on a type error the other fields are still set.
template <class T>
std::expected<void, std::string> DecodeInto(std::string_view text, T& out,
                                            DecodeOptions options = {}) {
    try {
        const auto end = detail::Validate(text, options.first_value_only);
        if (!end) return std::unexpected(end.error());
        Reader reader(text.substr(0, *end));
        DecodeContext cx;
        Codec<T>::Decode(reader, out, cx);
        if (cx.FirstError()) return std::unexpected(*cx.FirstError());
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(detail::ExceptionText(e));
    }
}

// Decodes a fresh value. On failure the partly decoded value is dropped, after its
// ClearSensitiveData() when it has one.
template <class T>
std::expected<T, std::string> Decode(std::string_view text, DecodeOptions options = {}) {
    std::expected<T, std::string> result{std::in_place};
    auto status = DecodeInto(text, *result, options);
    if (!status) {
        if constexpr (requires(T& t) { t.ClearSensitiveData(); }) result->ClearSensitiveData();
        result = std::unexpected(std::move(status.error()));
    }
    return result;
}

}  // namespace tavro::json
