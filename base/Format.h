// printf-style formatting that also understands %@ (an object's description).
//
//   hv::format("Partition %@ at %llu", name, base)
//
// Arguments are captured by type, so the length modifiers (%u, %lu, %llu, %qu)
// are accepted for any integer; %@ takes a string, a number, or any object with
// a description() member (directly, through a pointer or a shared_ptr).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace hv {

struct FormatArg {
    enum Kind { Int, UInt, Double, Str, Ptr, Null };
    Kind kind = Null;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string s;  // Str: the text; also the %@ text of objects
    const void* p = nullptr;
};

template <class T>
concept HasDescription = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
};

template <class T>
FormatArg make_format_arg(const T& v) {
    FormatArg a;
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        a.kind = FormatArg::Int;
        a.i = v ? 1 : 0;
    } else if constexpr (std::is_enum_v<D>) {
        a.kind = FormatArg::Int;
        a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.kind = FormatArg::Int;
        a.i = v;
    } else if constexpr (std::is_integral_v<D>) {
        a.kind = FormatArg::UInt;
        a.u = v;
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = FormatArg::Double;
        a.d = v;
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        a.kind = FormatArg::Str;
        a.s = std::string(v);
    } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
        a.kind = FormatArg::Str;
        a.s = v;
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        if (v) {
            a.kind = FormatArg::Str;
            a.s = v;
        } else {
            a.kind = FormatArg::Null;
        }
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        a.kind = FormatArg::Null;
    } else if constexpr (HasDescription<D>) {
        a.kind = FormatArg::Str;
        a.s = v.description();
    } else if constexpr (std::is_pointer_v<D>) {
        using P = std::remove_cv_t<std::remove_pointer_t<D>>;
        if constexpr (HasDescription<P>) {
            if (v) {
                a.kind = FormatArg::Str;
                a.s = v->description();
                a.p = v;
            }
        } else {
            a.kind = v ? FormatArg::Ptr : FormatArg::Null;
            a.p = v;
        }
    } else if constexpr (requires { v.get(); v->description(); }) {
        if (v) {
            a.kind = FormatArg::Str;
            a.s = v->description();
            a.p = v.get();
        }
    } else {
        static_assert(sizeof(T) == 0, "hv::format: unsupported argument type");
    }
    return a;
}

std::string vformat(std::string_view fmt, const std::vector<FormatArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
    return vformat(fmt, std::vector<FormatArg>{make_format_arg(args)...});
}

}  // namespace hv

// A text as one single-quoted POSIX shell word ('it'\''s' for it's).
std::string hv_shell_quote(const std::string& text);
