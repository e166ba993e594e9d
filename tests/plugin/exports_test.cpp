// What zemp.so shows a host: its soname, one defined export, and the host
// operations left for the loading program to resolve. Read from the library's own
// dynamic section and dynamic symbol table.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct DynamicView {
    bool ok = false;
    std::string soname;
    std::set<std::string> defined;    // global or weak, with a section
    std::set<std::string> undefined;
};

template <typename Ehdr, typename Shdr, typename Sym, typename Dyn, unsigned char (*Bind)(unsigned char)>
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
    for (const Shdr& sh : sections) {
        if (sh.sh_link >= sections.size() || !in(sh.sh_offset, sh.sh_size)) continue;
        const Shdr& strtab = sections[sh.sh_link];
        if (sh.sh_type == SHT_DYNSYM) {
            for (std::size_t i = 1; i < sh.sh_size / sizeof(Sym); ++i) {
                Sym s;
                std::memcpy(&s, file.data() + sh.sh_offset + i * sizeof(Sym), sizeof s);
                const std::string name = text(strtab, s.st_name);
                if (s.st_shndx == SHN_UNDEF) {
                    v.undefined.insert(name);
                } else if (Bind(s.st_info) == STB_GLOBAL || Bind(s.st_info) == STB_WEAK) {
                    v.defined.insert(name);
                }
            }
        } else if (sh.sh_type == SHT_DYNAMIC) {
            for (std::size_t i = 0; i < sh.sh_size / sizeof(Dyn); ++i) {
                Dyn d;
                std::memcpy(&d, file.data() + sh.sh_offset + i * sizeof(Dyn), sizeof d);
                if (d.d_tag == DT_SONAME) v.soname = text(strtab, d.d_un.d_val);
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
        return read_dynamic<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn, bind64>(file);
    return read_dynamic<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn, bind32>(file);
}

TEST(PluginExports, OnlyTheEntryIsExportedAndHostOperationsStayOpen) {
    const DynamicView v = read_library(ZEMP_PLUGIN);
    ASSERT_TRUE(v.ok) << ZEMP_PLUGIN;
    EXPECT_EQ(v.soname, "zemp.so");
    EXPECT_EQ(v.defined, std::set<std::string>{"get_providers"});

    // Host operations, by the start of their mangled names.
    const char* hostOperations[] = {"_ZN10QORVDevice18CheckThresholdBool", "_ZN10QORVDevice18CheckThresholdWork",
                                    "_ZN10QORVDevice6SendSP", "_ZN11QORSPDevice13RefreshStatus",
                                    "_ZN13PMBusProtocol15write_pmbus_cmd", "_Z9get_ttime"};
    for (const char* op : hostOperations) {
        bool found = false;
        for (const std::string& u : v.undefined) found = found || u.rfind(op, 0) == 0;
        EXPECT_TRUE(found) << op << " is not left to the host";
        for (const std::string& d : v.defined) EXPECT_NE(d.rfind(op, 0), 0u) << d;
    }
}

}  // namespace
