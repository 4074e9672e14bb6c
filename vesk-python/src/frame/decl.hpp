// The declaration of a callable: its Python name, its parameters written as its text signature shows them
// (defaults included) and its documentation, checked and split into parameters at compile time.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vesk::py {

inline constexpr int kMaxParams = 16;

// One parameter: its name and, when it has one, the Python literal of its default ("42", "0.8", "None",
// "False", "\"future\"").
struct Param {
    std::string_view name;
    std::string_view default_text;  // empty when the parameter is required
};

// Every parameter is positional-or-keyword; the first `required` have no default. A malformed declaration
// (a bad name, a default that is no literal, a required parameter after an optional one) does not compile.
//
// One name per file. Bindings declare their callables as `constexpr Decl` objects in an unnamed namespace,
// and the frame's templates (Args, the docstrings, the defaults) are keyed on them. GCC 14 gives such a
// template's specialization a weak global symbol, although its argument is local to the file, so the linker
// keeps one `doc<kSample>` or `defaults<kNew>` for every file that declares a `kSample` or a `kNew`: one file's
// methods would show another's docstring and take another's defaults. Each binding file therefore opens an
// inline namespace named after itself inside its unnamed one, which makes every such symbol its own, and the
// test `unnamed_symbols_unique` fails the build's tests when two objects of the module define one symbol
// of an unnamed namespace.
struct Decl {
    const char* name;         // "sample"; "__new__" for a constructor
    std::string_view params;  // "batch_size, her_ratio=0.8, seed=42", as the text signature shows them
    const char* doc;          // the documentation after the text signature, possibly empty
    std::array<Param, kMaxParams> param{};
    int n = 0;
    int required = 0;

    consteval Decl(const char* name_, std::string_view params_ = {}, const char* doc_ = "")
        : name(name_), params(params_), doc(doc_) {
        bool optional_seen = false;
        for (std::string_view rest = params; !rest.empty();) {
            const std::size_t comma = rest.find(',');
            std::string_view item = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            const std::size_t eq = item.find('=');
            const bool has_default = eq != std::string_view::npos;
            Param p{trim(item.substr(0, eq)), has_default ? trim(item.substr(eq + 1)) : std::string_view{}};
            if (!is_identifier(p.name)) throw "a parameter name is not an identifier";
            if (has_default && !is_literal(p.default_text))
                throw "a default is not a None, True, False, number or string literal";
            if (p.default_text.empty() && optional_seen) throw "a required parameter follows one with a default";
            optional_seen = optional_seen || !p.default_text.empty();
            if (n == kMaxParams) throw "more parameters than kMaxParams";
            param[n++] = p;
            if (!optional_seen) required = n;
        }
    }

private:
    static constexpr std::string_view trim(std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
    }
    static constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static constexpr bool is_identifier(std::string_view s) {
        if (s.empty() || is_digit(s.front())) return false;
        for (char c : s)
            if (!(is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
        return true;
    }
    // None, True, False, a double-quoted string without quotes, backslashes or commas, or a decimal number
    // ("-1", "42", "0.8", "2.5e-4").
    static constexpr bool is_literal(std::string_view s) {
        if (s == "None" || s == "True" || s == "False") return true;
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
            return s.substr(1, s.size() - 2).find_first_of("\"\\,") == std::string_view::npos;
        }
        std::size_t i = s.starts_with('-') ? 1 : 0;
        const std::size_t digits_from = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == digits_from) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && is_digit(s[i])) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
            const std::size_t exponent_from = i;
            while (i < s.size() && is_digit(s[i])) ++i;
            if (i == exponent_from) return false;
        }
        return i == s.size();
    }
};

// The head of a docstring from which CPython derives __text_signature__: "{name}({params})\n--\n\n", with
// "$self" first for a method that receives its instance.
enum class Receiver { None, Self };
inline std::string text_signature_doc(std::string_view name, const Decl& d, Receiver receiver) {
    std::string s(name);
    s += '(';
    if (receiver == Receiver::Self) s += d.n ? "$self, " : "$self";
    s += d.params;
    s += ")\n--\n\n";
    return s;
}

}  // namespace vesk::py
