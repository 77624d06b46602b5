// Names of code addresses of this process, found in the process itself: the
// ELF symbol tables and line tables of the loaded modules read with libdw,
// else the dynamic symbols dladdr knows; C++ names demangled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HVSymbol {
    std::string function;  // demangled; empty when no symbol covers the address
    uintptr_t offset = 0;  // of the address from the function's start
    std::string module;    // file name of the module, without its folder
    std::string file;      // source file name, without its folder; empty without line tables
    unsigned line = 0;
};

// Each address is a return address: it is looked up one byte back, so a call
// that ends a function is named by that function.
std::vector<HVSymbol> hv_lookup_symbols(const std::vector<uintptr_t>& returnAddresses);

// One text per address, in order: "function + 0xoffset (in module) (file:line)",
// without the parts that are not known; an address no module holds gives "".
std::vector<std::string> hv_symbols_for_addresses(const std::vector<uintptr_t>& returnAddresses);
std::string hv_symbol_text(const HVSymbol& symbol);

// A C++ symbol or type name demangled; other names as they are.
std::string hv_demangle(const char* name);
