// What zemp.so shows a host and what it asks of one: its soname, one defined export,
// and the symbols left for the loading program and the libraries it names to resolve;
// and what zemp-host shows the plug-in it loads.
// Read from the library's own dynamic section, dynamic symbol table and version needs.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An undefined symbol of the dynamic symbol table.
struct Import {
    std::string name;
    bool weak = false;
    std::string library;  // the library a versioned reference names, else empty
};

struct DynamicView {
    bool ok = false;
    std::string soname;
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::set<std::string> defined;    // global or weak, with a section
    std::set<std::string> undefined;
    std::vector<Import> imports;
};

template <typename Ehdr, typename Shdr, typename Sym, typename Dyn, typename Verneed, typename Vernaux,
          unsigned char (*Bind)(unsigned char)>
DynamicView read_dynamic(const std::vector<char>& file) {
    DynamicView v;
    auto in = [&](std::size_t off, std::size_t n) { return off <= file.size() && n <= file.size() - off; };
    Ehdr eh;
    if (!in(0, sizeof eh)) return v;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (eh.e_shentsize != sizeof(Shdr) || !in(eh.e_shoff, std::size_t(eh.e_shnum) * sizeof(Shdr))) return v;
    std::vector<Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Shdr));
    auto text = [&](const Shdr& strtab, std::size_t at) {
        if (at >= strtab.sh_size || !in(strtab.sh_offset, strtab.sh_size)) return std::string();
        const char* s = file.data() + strtab.sh_offset + at;
        return std::string(s, strnlen(s, strtab.sh_size - at));
    };
    auto usable = [&](const Shdr& sh) { return sh.sh_link < sections.size() && in(sh.sh_offset, sh.sh_size); };

    // Version needs first: the index a symbol's version entry holds names the
    // library that is to define it.
    std::vector<std::uint16_t> versions;  // by symbol index
    std::map<std::uint16_t, std::string> libraryOf;
    for (const Shdr& sh : sections) {
        if (!usable(sh)) continue;
        if (sh.sh_type == SHT_GNU_versym) {
            versions.resize(sh.sh_size / sizeof(std::uint16_t));
            std::memcpy(versions.data(), file.data() + sh.sh_offset, versions.size() * sizeof(std::uint16_t));
        } else if (sh.sh_type == SHT_GNU_verneed) {
            std::size_t at = 0;
            for (;;) {
                Verneed need;
                if (!in(sh.sh_offset + at, sizeof need) || at + sizeof need > sh.sh_size) break;
                std::memcpy(&need, file.data() + sh.sh_offset + at, sizeof need);
                const std::string library = text(sections[sh.sh_link], need.vn_file);
                std::size_t aux = at + need.vn_aux;
                for (unsigned k = 0; k < need.vn_cnt; ++k) {
                    Vernaux a;
                    if (!in(sh.sh_offset + aux, sizeof a) || aux + sizeof a > sh.sh_size) break;
                    std::memcpy(&a, file.data() + sh.sh_offset + aux, sizeof a);
                    libraryOf[a.vna_other] = library;
                    if (a.vna_next == 0) break;
                    aux += a.vna_next;
                }
                if (need.vn_next == 0) break;
                at += need.vn_next;
            }
        }
    }

    for (const Shdr& sh : sections) {
        if (!usable(sh)) continue;
        const Shdr& strtab = sections[sh.sh_link];
        if (sh.sh_type == SHT_DYNSYM) {
            for (std::size_t i = 1; i < sh.sh_size / sizeof(Sym); ++i) {
                Sym s;
                std::memcpy(&s, file.data() + sh.sh_offset + i * sizeof(Sym), sizeof s);
                const std::string name = text(strtab, s.st_name);
                if (s.st_shndx == SHN_UNDEF) {
                    v.undefined.insert(name);
                    Import imp{name, Bind(s.st_info) == STB_WEAK, ""};
                    if (i < versions.size()) {
                        auto lib = libraryOf.find(versions[i] & 0x7fff);
                        if (lib != libraryOf.end()) imp.library = lib->second;
                    }
                    v.imports.push_back(imp);
                } else if (Bind(s.st_info) == STB_GLOBAL || Bind(s.st_info) == STB_WEAK) {
                    v.defined.insert(name);
                }
            }
        } else if (sh.sh_type == SHT_DYNAMIC) {
            for (std::size_t i = 0; i < sh.sh_size / sizeof(Dyn); ++i) {
                Dyn d;
                std::memcpy(&d, file.data() + sh.sh_offset + i * sizeof(Dyn), sizeof d);
                if (d.d_tag == DT_SONAME) v.soname = text(strtab, d.d_un.d_val);
                if (d.d_tag == DT_NEEDED) v.needed.push_back(text(strtab, d.d_un.d_val));
            }
        }
    }
    v.ok = true;
    return v;
}

unsigned char bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char bind64(unsigned char info) { return ELF64_ST_BIND(info); }

DynamicView read_library(const char* path) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return DynamicView{};
    if (file[EI_CLASS] == ELFCLASS64)
        return read_dynamic<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn, Elf64_Verneed, Elf64_Vernaux, bind64>(file);
    return read_dynamic<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn, Elf32_Verneed, Elf32_Vernaux, bind32>(file);
}

// The outermost name of a symbol: the first name of a mangled C++ name
// ("QORVDevice" for _ZN10QORVDevice6SendSPEiPKhjb and for its virtual table
// _ZTV10QORVDevice, "get_ttime" for _Z9get_ttime..., "std" for the standard
// library), the name itself for a C name, "" for a name without one (operators).
std::string outermost_name(const std::string& s) {
    if (s.rfind("_Z", 0) != 0) return s;
    std::size_t i = 2;
    auto at = [&](const char* p) { return s.compare(i, std::strlen(p), p) == 0; };
    auto skipPast = [&](char c) {
        const std::size_t end = s.find(c, i);
        i = end == std::string::npos ? s.size() : end + 1;
    };
    for (;;) {
        if (at("TV") || at("TT") || at("TI") || at("TS") || at("TH") || at("TW") || at("GV")) {
            i += 2;  // virtual table, VTT, type info and its name, thread-local wrappers, guards
        } else if (at("Th")) {
            i += 2;  // a thunk: an offset, then the function it leads to
            skipPast('_');
        } else if (at("Tv")) {
            i += 2;
            skipPast('_');
            skipPast('_');
        } else if (at("L") || at("Z")) {
            i += 1;  // internal linkage; a name local to a function
        } else {
            break;
        }
    }
    if (at("N")) {
        ++i;
        while (i < s.size() && std::strchr("rVKRO", s[i]) != nullptr) ++i;
    }
    for (const char* standard : {"St", "Sa", "Sb", "Ss", "Si", "So", "Sd"})
        if (at(standard)) return "std";
    std::size_t j = i, n = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) n = n * 10 + std::size_t(s[j++] - '0');
    if (j == i || n > s.size() - j) return "";
    return s.substr(j, n);
}

// Every name framework/ declares at file scope: its classes (a forward declaration
// alone does not count: such a class is defined elsewhere), namespaces and free
// functions. These are what the host's framework gives a plug-in.
std::set<std::string> framework_names(const std::string& dir) {
    static const std::regex type(R"(^(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)\s*([;]?))");
    static const std::regex space(R"(^namespace\s+(\w+))");
    static const std::regex function(R"(^(?:[\w:<>,*&]+\s+)+[*&]*(\w+)\s*\()");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream f(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(f, line)) {
            if (std::regex_search(line, m, type)) {
                if (m[2].length() == 0) names.insert(m[1]);
            } else if (std::regex_search(line, m, space) || std::regex_search(line, m, function)) {
                names.insert(m[1]);
            }
        }
    }
    return names;
}

// The libraries a plug-in may need: the C and C++ runtime (with a sanitizer's
// runtime in those builds), jsoncpp and Boost.
bool allowed_library(const std::string& soname) {
    for (const char* prefix :
         {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux", "libpthread.so", "libdl.so", "librt.so",
          "libjsoncpp.so", "libboost_", "libasan.so", "libubsan.so", "libtsan.so", "liblsan.so"})
        if (soname.rfind(prefix, 0) == 0) return true;
    return false;
}

// Weak references of the toolchain's start-up code; left null where nothing defines them.
bool startup_hook(const std::string& name) {
    return name == "__gmon_start__" || name == "_ITM_deregisterTMCloneTable" || name == "_ITM_registerTMCloneTable";
}

// The libraries a program or library names as needed, opened as the loader opens
// them (or found where it already has), for what they define.
class Libraries {
public:
    Libraries() = default;
    Libraries(const Libraries&) = delete;
    Libraries& operator=(const Libraries&) = delete;
    ~Libraries() { close(); }

    void open(const std::vector<std::string>& needed) {
        for (const std::string& name : needed) {
            void* lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (!lib) lib = dlopen(name.c_str(), RTLD_LAZY);
            ASSERT_NE(lib, nullptr) << dlerror();
            handles_.push_back(lib);
        }
    }
    void close() {
        for (void* lib : handles_) dlclose(lib);
        handles_.clear();
    }
    // Whether one of them defines the symbol `name`.
    bool defines(const std::string& name) const {
        for (void* lib : handles_)
            if (dlsym(lib, name.c_str()) != nullptr) return true;
        return false;
    }

private:
    std::vector<void*> handles_;
};

std::string demangled(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    const std::string out = status == 0 && text ? std::string(text) : name;
    std::free(text);
    return out;
}

TEST(PluginExports, OnlyTheEntryIsExportedAndHostOperationsStayOpen) {
    const DynamicView v = read_library(ZEMP_PLUGIN);
    ASSERT_TRUE(v.ok) << ZEMP_PLUGIN;
    EXPECT_EQ(v.soname, "zemp.so");
    EXPECT_EQ(v.defined, std::set<std::string>{"get_providers"});

    // Host operations, by the start of their mangled names.
    const char* hostOperations[] = {
        "_ZN10QORVDevice18CheckThresholdBool", "_ZN10QORVDevice18CheckThresholdWork", "_ZN10QORVDevice6SendSP",
        "_ZN11QORSPDevice13RefreshStatus",     "_ZN13PMBusProtocol15write_pmbus_cmd", "_Z9get_ttime"};
    for (const char* op : hostOperations) {
        bool found = false;
        for (const std::string& u : v.undefined) found = found || u.rfind(op, 0) == 0;
        EXPECT_TRUE(found) << op << " is not left to the host";
        for (const std::string& d : v.defined) EXPECT_NE(d.rfind(op, 0), 0u) << d;
    }
}

// A host loads zemp.so with nothing of the reference host in it: every symbol the
// library leaves open must be a host operation that framework/ declares, or come from
// a library it names (the runtime, jsoncpp, Boost). A call into host/ from plug-in
// code still builds and loads in zemp-host, which carries host/, and fails here.
TEST(PluginExports, NeedsNothingOfTheReferenceHost) {
    const DynamicView v = read_library(ZEMP_PLUGIN);
    ASSERT_TRUE(v.ok) << ZEMP_PLUGIN;
    const std::set<std::string> framework = framework_names(ZEMP_FRAMEWORK_DIR);
    for (const char* name : {"QORVDevice", "QORSPDevice", "PMBusProtocol", "get_ttime"})
        ASSERT_EQ(framework.count(name), 1u) << name << " not found in " << ZEMP_FRAMEWORK_DIR;
    EXPECT_EQ(framework.count("PMBusEngine"), 0u) << "only declared in framework/, defined by the host";

    for (const std::string& needed : v.needed) EXPECT_TRUE(allowed_library(needed)) << "zemp.so needs " << needed;
    Libraries libraries;
    ASSERT_NO_FATAL_FAILURE(libraries.open(v.needed));

    std::vector<std::string> strangers;
    for (const Import& s : v.imports) {
        if (s.weak && startup_hook(s.name)) continue;
        if (!s.library.empty() ? allowed_library(s.library)
                               : framework.count(outermost_name(s.name)) != 0 || libraries.defines(s.name))
            continue;
        strangers.push_back(demangled(s.name) + (s.library.empty() ? "" : " from " + s.library));
    }
    libraries.close();
    EXPECT_EQ(strangers, std::vector<std::string>{})
        << "zemp.so needs these, which are neither host operations declared in framework/ nor from the "
           "runtime, jsoncpp or Boost";
}

// zemp-host shows the plug-in it loads the host operations framework/ declares and
// nothing of the program: its other symbols stay its own, and a plug-in cannot bind
// to them by accident. Besides those it exports only what the toolchain makes it:
// data of the libraries it names (copied into the program), template code of the
// standard library that a C++ library it links also uses, and the implementation's
// reserved names. Every host operation zemp.so leaves open is among them.
TEST(HostExports, OnlyTheHostOperationsAndAllThatThePluginNeeds) {
    const DynamicView host = read_library(ZEMP_HOST);
    ASSERT_TRUE(host.ok) << ZEMP_HOST;
    const DynamicView plugin = read_library(ZEMP_PLUGIN);
    ASSERT_TRUE(plugin.ok) << ZEMP_PLUGIN;
    const std::set<std::string> framework = framework_names(ZEMP_FRAMEWORK_DIR);

    Libraries libraries;
    ASSERT_NO_FATAL_FAILURE(libraries.open(host.needed));
    auto reserved = [](const std::string& name) {
        return name.rfind("_Z", 0) != 0 && name.size() > 1 && name[0] == '_' &&
               (name[1] == '_' || std::isupper(static_cast<unsigned char>(name[1])));
    };

    std::vector<std::string> program;
    for (const std::string& name : host.defined) {
        const std::string outer = outermost_name(name);
        if (framework.count(outer) != 0 || outer == "std" || reserved(name) || libraries.defines(name)) continue;
        program.push_back(demangled(name));
    }
    libraries.close();
    EXPECT_EQ(program, std::vector<std::string>{}) << "zemp-host exports these, which framework/ does not declare";

    std::vector<std::string> missing;
    for (const Import& s : plugin.imports)
        if (s.library.empty() && framework.count(outermost_name(s.name)) != 0 && host.defined.count(s.name) == 0)
            missing.push_back(demangled(s.name));
    EXPECT_EQ(missing, std::vector<std::string>{})
        << "zemp.so needs these host operations, which zemp-host does not export";
}

}  // namespace
