#include "base/Format.h"

#include <cstdio>

namespace hv {

namespace {

std::string arg_text(const FormatArg& a) {
    switch (a.kind) {
        case FormatArg::Str: return a.s;
        case FormatArg::Int: return std::to_string(a.i);
        case FormatArg::UInt: return std::to_string(a.u);
        case FormatArg::Double: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", a.d);
            return buf;
        }
        case FormatArg::Ptr: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%p", a.p);
            return buf;
        }
        case FormatArg::Null: break;
    }
    return "(null)";
}

int64_t as_int(const FormatArg& a) {
    switch (a.kind) {
        case FormatArg::Int: return a.i;
        case FormatArg::UInt: return static_cast<int64_t>(a.u);
        case FormatArg::Double: return static_cast<int64_t>(a.d);
        default: return 0;
    }
}

template <class T>
void append_printf(std::string& out, const std::string& spec, T value) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), spec.c_str(), value);
        out.append(big.data(), static_cast<size_t>(n));
    }
}

}  // namespace

std::string vformat(std::string_view fmt, const std::vector<FormatArg>& args) {
    std::string out;
    size_t next = 0;
    auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };
    static const FormatArg missing;

    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 1 >= fmt.size()) {
            out.push_back('%');
            break;
        }
        // %[flags][width][.precision][length]conversion
        std::string spec = "%";
        const size_t start = i;
        size_t j = i + 1;
        while (j < fmt.size() && std::string_view("-+ #0'").find(fmt[j]) != std::string_view::npos)
            spec.push_back(fmt[j++]);
        auto number_or_star = [&]() {
            if (j < fmt.size() && fmt[j] == '*') {
                const FormatArg* a = take();
                spec += std::to_string(a ? as_int(*a) : 0);
                ++j;
            } else {
                while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') spec.push_back(fmt[j++]);
            }
        };
        number_or_star();
        if (j < fmt.size() && fmt[j] == '.') {
            spec.push_back(fmt[j++]);
            number_or_star();
        }
        while (j < fmt.size() && std::string_view("hlqLjzt").find(fmt[j]) != std::string_view::npos) ++j;
        if (j >= fmt.size()) {
            out.append(fmt.substr(i));
            break;
        }
        char conv = fmt[j];
        i = j;
        if (conv == '%') {
            out.push_back('%');
            continue;
        }
        const FormatArg* ap = take();
        const FormatArg& a = ap ? *ap : missing;
        switch (conv) {
            case '@':
                append_printf(out, spec + "s", arg_text(a).c_str());
                break;
            case 's':
                append_printf(out, spec + "s", a.kind == FormatArg::Null ? "(null)" : arg_text(a).c_str());
                break;
            case 'd':
            case 'i':
                append_printf(out, spec + "lld", static_cast<long long>(as_int(a)));
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long v = a.kind == FormatArg::UInt ? a.u : static_cast<unsigned long long>(as_int(a));
                append_printf(out, spec + "ll" + conv, v);
                break;
            }
            case 'c':
                append_printf(out, spec + "c", static_cast<int>(as_int(a)));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                double v = a.kind == FormatArg::Double ? a.d
                           : a.kind == FormatArg::UInt ? static_cast<double>(a.u)
                                                       : static_cast<double>(as_int(a));
                append_printf(out, spec + conv, v);
                break;
            }
            case 'p':
                append_printf(out, spec + "p", a.p);
                break;
            default:  // unknown conversion: keep the text as written
                out.append(fmt.substr(start, j - start + 1));
                if (ap) --next;
                break;
        }
    }
    return out;
}

}  // namespace hv

std::string hv_shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
