/*
 * Turns return addresses of the running process into function, module and source line.
 * hv_lookup_symbols builds one ProcessModules for the whole batch, asks it about each address, and
 * falls back to lookupDynamic when it yields no function name. Both sources pass names through
 * hv_demangle and fill the same HVSymbol, which hv_symbol_text then formats.
 */
#include "base/HVSymbolizer.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

namespace {

std::string baseName(const char* path) {
    if (!path) return {};
    std::string s(path);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The modules of this process as /proc/self/maps lists them.
class ProcessModules {
public:
    ProcessModules() {
        // Static because the Dwfl session keeps a pointer to the callbacks and uses them after the
        // constructor returns.
        static const Dwfl_Callbacks callbacks = {
            .find_elf = dwfl_linux_proc_find_elf,
            .find_debuginfo = dwfl_standard_find_debuginfo,
            .section_address = nullptr,
            .debuginfo_path = nullptr,
        };
        dwfl_ = dwfl_begin(&callbacks);
        if (!dwfl_) return;
        dwfl_report_begin(dwfl_);
        const int failed = dwfl_linux_proc_report(dwfl_, getpid());
        dwfl_report_end(dwfl_, nullptr, nullptr);
        // A failed report drops the session. With dwfl_ null each lookup answers false, and the
        // caller is left with dladdr alone.
        if (failed != 0) {
            dwfl_end(dwfl_);
            dwfl_ = nullptr;
        }
    }
    ~ProcessModules() {
        if (dwfl_) dwfl_end(dwfl_);
    }
    // A copy would end the same session twice.
    ProcessModules(const ProcessModules&) = delete;
    ProcessModules& operator=(const ProcessModules&) = delete;

    // Fills what libdw knows; answers whether a module holds the address.
    bool lookup(uintptr_t pc, HVSymbol& out) const {
        if (!dwfl_) return false;
        Dwfl_Module* module = dwfl_addrmodule(dwfl_, pc);
        if (!module) return false;
        const char* moduleName = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
        out.module = baseName(moduleName);
        GElf_Off offset = 0;
        GElf_Sym sym;
        // The offset comes back measured from the start of the symbol to pc. A module without a
        // matching symbol leaves function empty but still answers true, so the caller can try
        // dladdr for the name.
        if (const char* name = dwfl_module_addrinfo(module, pc, &offset, &sym, nullptr, nullptr, nullptr)) {
            out.function = hv_demangle(name);
            out.offset = uintptr_t(offset);
        }
        if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
            int lineNumber = 0;
            if (const char* file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
                out.file = baseName(file);
                out.line = unsigned(lineNumber > 0 ? lineNumber : 0);
            }
        }
        return true;
    }

private:
    Dwfl* dwfl_ = nullptr;
};

// Answers true with only the module set when dladdr finds the object but no symbol near the
// address.
bool lookupDynamic(uintptr_t pc, HVSymbol& out) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(pc), &info)) return false;
    out.module = baseName(info.dli_fname);
    if (info.dli_sname && info.dli_saddr) {
        out.function = hv_demangle(info.dli_sname);
        out.offset = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
    return true;
}

}  // namespace

std::string hv_demangle(const char* name) {
    if (!name) return {};
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that is not mangled, such as that of a C function, makes the call fail and is
    // returned unchanged.
    if (status != 0 || !demangled) return name;
    std::string s(demangled);
    // The demangler allocates its result with malloc, so it is released with free once copied.
    std::free(demangled);
    return s;
}

std::vector<HVSymbol> hv_lookup_symbols(const std::vector<uintptr_t>& returnAddresses) {
    // Sized up front so that results keep the order of the input; a zero address leaves its entry
    // blank.
    std::vector<HVSymbol> symbols(returnAddresses.size());
    if (returnAddresses.empty()) return symbols;
    const ProcessModules modules;
    for (size_t i = 0; i < returnAddresses.size(); i++) {
        const uintptr_t a = returnAddresses[i];
        if (a == 0) continue;
        const uintptr_t pc = a - 1;
        HVSymbol& s = symbols[i];
        const bool found = modules.lookup(pc, s);
        if (!found || s.function.empty()) {
            HVSymbol dynamic;
            // The dladdr answer is used if libdw found no module, or if it adds a function name. A
            // module name libdw already gave is kept, as are its file and line.
            if (lookupDynamic(pc, dynamic) && (!found || !dynamic.function.empty())) {
                s.function = dynamic.function;
                s.offset = dynamic.offset;
                if (s.module.empty()) s.module = dynamic.module;
            }
        }
        // The offset is from the function to the return address.
        if (!s.function.empty()) s.offset += 1;
    }
    return symbols;
}

std::string hv_symbol_text(const HVSymbol& s) {
    std::string text;
    if (!s.function.empty()) {
        char offset[32];
        std::snprintf(offset, sizeof offset, " + 0x%lx", static_cast<unsigned long>(s.offset));
        text = s.function + offset;
    }
    // The leading space is left out when no function came before, giving "(in app)" rather than "
    // (in app)".
    if (!s.module.empty()) text += (text.empty() ? "(in " : " (in ") + s.module + ")";
    if (!s.file.empty()) text += " (" + s.file + ":" + std::to_string(s.line) + ")";
    return text;
}

std::vector<std::string> hv_symbols_for_addresses(const std::vector<uintptr_t>& returnAddresses) {
    std::vector<std::string> texts;
    texts.reserve(returnAddresses.size());
    for (const HVSymbol& s : hv_lookup_symbols(returnAddresses)) texts.push_back(hv_symbol_text(s));
    return texts;
}
