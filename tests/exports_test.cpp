// The built library exports exactly its three entry points: everything else
// stays hidden, so no symbol of the plug-in can clash with the host's.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Defined global and weak symbols of the dynamic symbol table of a 64-bit
// little-endian ELF file, with their types.
struct DynamicSymbol {
  std::string name;
  // An STT_ value, such as STT_FUNC, taken from the low bits of st_info.
  unsigned type;
};

// Copies with memcpy because an offset in the file need not be aligned for T. A read beyond the
// end throws, so a truncated file fails the test.
template <typename T>
T Read(const std::vector<char>& file, size_t offset) {
  T value;
  if (offset + sizeof(T) > file.size()) throw std::runtime_error("ELF read past the end");
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// Walks the section headers to the dynamic symbol table, then takes each name from the string
// table that section links to. Throws if the file can't be opened or parsed.
std::vector<DynamicSymbol> DefinedDynamicSymbols(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  const auto header = Read<Elf64_Ehdr>(file, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  std::vector<DynamicSymbol> symbols;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto section = Read<Elf64_Shdr>(file, header.e_shoff + size_t(i) * header.e_shentsize);
    if (section.sh_type != SHT_DYNSYM) continue;
    // For a SHT_DYNSYM section, sh_link is the index of the section holding its names.
    const auto strings =
        Read<Elf64_Shdr>(file, header.e_shoff + size_t(section.sh_link) * header.e_shentsize);
    // Entry 0 is the reserved null symbol. A table of 96 bytes holds four 24-byte entries, so
    // entries 1 to 3 are read.
    for (size_t s = 1; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
      const auto sym = Read<Elf64_Sym>(file, section.sh_offset + s * sizeof(Elf64_Sym));
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // SHN_UNDEF marks symbols the library imports rather than defines.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (strings.sh_offset + sym.st_name >= file.size()) throw std::runtime_error("bad name");
      symbols.push_back({std::string(file.data() + strings.sh_offset + sym.st_name),
                         unsigned(ELF64_ST_TYPE(sym.st_info))});
    }
  }
  return symbols;
}

TEST(Exports, ExactlyTheThreeEntryPoints) {
  const std::vector<DynamicSymbol> symbols = DefinedDynamicSymbols(SPECKWELL_PLUGIN_PATH);
  std::set<std::string> functions;
  // Exported symbols that aren't functions, such as data objects, are collected by name so that
  // the failure message can list them.
  std::vector<std::string> others;
  for (const DynamicSymbol& s : symbols) {
    if (s.type == STT_FUNC) {
      functions.insert(s.name);
    } else {
      others.push_back(s.name);
    }
  }
  // Comparing whole sets catches a missing entry point as well as an extra one.
  EXPECT_EQ(functions,
            (std::set<std::string>{"FilterMain", "main_new", "PluginDataEntryFunction"}));
  EXPECT_TRUE(others.empty()) << "also exported: " << ::testing::PrintToString(others);
}

}  // namespace
